/*
 * Sends requests to panelmark-server over HTTP or HTTPS and turns each failure into a message on
 * the error stream and an exit code. Open must succeed first: it checks the address, loads the
 * token and builds the client that later requests share. Call wraps a JSON body and hands it to
 * Send, which makes the request, parses the answer and maps the HTTP status. Settings that cannot
 * be used give ExitBadUsage; a server that cannot be reached or refuses gives ExitFailure.
 */
#include "cli/ServerApi.h"

#include <string_view>

#include "cli/Tool.h"

#include <httplib.h>
#include <openssl/x509_vfy.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <unistd.h>

using nlohmann::json;

// Gives a phrase that completes "certificate not trusted: ". X509_V_OK does not mean success here:
// the chain passed but the connection was still refused, which leaves the host name as the cause.
std::string CertificateProblem(long verifyResult, const std::string& host)
{
    switch (verifyResult) {
    case X509_V_OK: return "it is not for " + host + " (the names it is for do not include it)";
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT: return "self-signed";
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN: return "its chain ends in an authority this machine does not trust";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: return "issued by an authority this machine does not trust";
    case X509_V_ERR_CERT_HAS_EXPIRED: return "expired";
    case X509_V_ERR_CERT_NOT_YET_VALID: return "not valid yet (is this machine's clock right?)";
    case X509_V_ERR_INVALID_CA: return "signed by a certificate that is no authority";
    default: {
        const char* text = X509_verify_cert_error_string(verifyResult);
        return text ? text : "verification error " + std::to_string(verifyResult);
    }
    }
}

// Defined where httplib::Client is a complete type, which destroying client_ requires.
ServerApi::ServerApi() = default;
ServerApi::~ServerApi() = default;

// The code is set to ExitBadUsage at the start and to ExitSuccess only at the end, so each early
// return already carries the right one.
bool ServerApi::Open(const LinkOptions& options, int& code, std::ostream& err)
{
    code = ExitBadUsage;
    device_ = options.deviceName;
    const std::string& url = options.server;
    https_ = url.rfind("https://", 0) == 0;
    if (!https_ && url.rfind("http://", 0) != 0) {
        err << ToolName << ": --server \"" << url << "\" is not an http:// or https:// URL\n";
        return false;
    }
    std::string base = url;
    while (base.size() > 8 && base.back() == '/')
        base.pop_back();
    const size_t host = base.find("://") + 3;
    if (base.size() == host || base.find('/', host) != std::string::npos) {
        err << ToolName << ": --server \"" << url << "\" must be the server's address alone, as http://HOST:PORT\n";
        return false;
    }
    // The host, as the certificate must name it: "[::1]:8021" is ::1.
    const std::string authority = base.substr(host);
    // A bracketed IPv6 address has colons of its own, so it is cut at the bracket. Otherwise the
    // last colon starts the port; without one, rfind gives npos and the whole text is the host.
    if (authority.front() == '[')
        host_ = authority.substr(1, authority.find(']') - 1);
    else
        host_ = authority.substr(0, authority.rfind(':'));
    if (!options.caFile.empty()) {
        if (!https_) {
            err << ToolName << ": --ca-file is for a server that speaks HTTPS (https://); " << url << " does not\n";
            return false;
        }
        // Tested now so that the message can name the option, rather than the file failing later
        // as part of a TLS connection.
        if (::access(options.caFile.c_str(), R_OK) != 0) {
            err << ToolName << ": --ca-file " << options.caFile << " cannot be read\n";
            return false;
        }
    }
    if (!LoadToken(options, err))
        return false;
    client_ = std::make_unique<httplib::Client>(base);
    if (!client_->is_valid()) {
        err << ToolName << ": --server \"" << url << "\" cannot be used\n";
        return false;
    }
    // Seconds, then microseconds. A server that is down is noticed within 5 seconds, while one
    // that is at work may stay silent for 60.
    client_->set_connection_timeout(5, 0);
    client_->set_read_timeout(60, 0);
    client_->set_write_timeout(30, 0);
    client_->set_bearer_token_auth(token_);
    if (https_) {
        // The system's authorities, or those of the file given.
        client_->enable_server_certificate_verification(true);
        if (!options.caFile.empty())
            client_->set_ca_cert_path(options.caFile);
    }
    url_ = base;
    code = ExitSuccess;
    return true;
}

bool ServerApi::Call(const std::string& method, const std::string& path, const json& body, json& answer, int& code,
                     std::ostream& err, const std::string& missing)
{
    // A null body is sent as no body at all; dumping it would send the text "null".
    return Send(method, path, body.is_null() ? "" : body.dump(), "application/json", answer, code, err, missing);
}

// True only for the statuses 200, 201 and 202. The answer is then whatever the body parsed to, a
// discarded value if it was not JSON, so callers must check its shape before using it.
bool ServerApi::Send(const std::string& method, const std::string& path, const std::string& body,
                     const std::string& contentType, json& answer, int& code, std::ostream& err,
                     const std::string& missing)
{
    httplib::Request request;
    request.method = method;
    request.path = path;
    // A switcher named: its routes, /api/v1/devices/NAME/... for /api/v1/...
    constexpr std::string_view api = "/api/v1/";
    // With the device "panel2", "/api/v1/labels" becomes "/api/v1/devices/panel2/labels": the
    // prefix has 8 characters, and substr(7) keeps its last slash. Other paths are left as they
    // are.
    if (!device_.empty() && path.compare(0, api.size(), api) == 0)
        request.path = "/api/v1/devices/" + device_ + path.substr(api.size() - 1);
    request.body = body;
    if (!body.empty() || method == "POST" || method == "PUT")
        request.set_header("Content-Type", contentType);
    httplib::Result result = client_->send(request);
    // Holds for every way out but the accepted statuses. status_ is 0 when no answer came, which
    // tells that case from a refusal.
    code = ExitFailure;
    status_ = result ? result->status : 0;
    if (!result) {
        const httplib::Error error = result.error();
        if (error == httplib::Error::SSLServerVerification)
            err << ToolName << ": the server at " << url_
                << ": certificate not trusted: " << CertificateProblem(client_->get_openssl_verify_result(), host_)
                << "; pass --ca-file with the certificate of the authority that signed it (for a self-signed one, "
                   "the certificate itself)\n";
        else if (error == httplib::Error::SSLConnection)
            err << ToolName << ": the server at " << url_
                << " does not complete a TLS handshake: does it speak HTTPS? (http:// for a server without TLS)\n";
        else
            err << ToolName << ": the server at " << url_ << " cannot be reached (" << httplib::to_string(error)
                << "): is panelmark-server running there?\n";
        return false;
    }
    // Parsed without exceptions: an error page that is not JSON just leaves the reason empty.
    answer = json::parse(result->body, nullptr, false);
    const std::string reason = answer.is_object() && answer.contains("error") && answer["error"].is_string()
                                   ? answer["error"].get<std::string>()
                                   : "";
    switch (result->status) {
    case 200:
    case 201:
    case 202: code = ExitSuccess; return true;
    case 400: err << ToolName << ": the server refused it (400): " << reason << '\n'; return false;
    case 401:
        err << ToolName
            << ": the server refused the token (401): it is not one of the server's tokens, or was revoked\n";
        return false;
    case 403: err << ToolName << ": the token's role does not allow this (403): " << reason << '\n'; return false;
    // The caller may know better than the server what was not found; its text, if given, replaces
    // the server's reason.
    case 404: err << ToolName << ": " << (missing.empty() ? reason : missing) << '\n'; return false;
    case 409: err << ToolName << ": refused (409): " << reason << '\n'; return false;
    default:
        err << ToolName << ": the server answered " << result->status << (reason.empty() ? "" : ": " + reason) << '\n';
        return false;
    }
}

// A token file takes precedence over PANELMARK_TOKEN, and one that is unreadable or empty is an
// error, not a reason to fall back to the environment.
bool ServerApi::LoadToken(const LinkOptions& options, std::ostream& err)
{
    if (!options.tokenFile.empty()) {
        std::ifstream in(options.tokenFile);
        if (!in) {
            err << ToolName << ": --token-file " << options.tokenFile << " cannot be read\n";
            return false;
        }
        // Only the first line counts.
        std::getline(in, token_);
    } else if (const char* value = std::getenv("PANELMARK_TOKEN")) {
        token_ = value;
    }
    // Removes what editors and shells leave at the end, such as the CR of a CR LF line, which
    // would otherwise become part of the authorization header.
    while (!token_.empty() && std::isspace(static_cast<unsigned char>(token_.back())))
        token_.pop_back();
    if (token_.empty()) {
        err << ToolName << ": the server needs its token: give --token-file FILE (the server-token file of the "
            << "server's configuration directory) or set PANELMARK_TOKEN\n";
        return false;
    }
    return true;
}
