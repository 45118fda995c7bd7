#pragma once
#include "cli/Commands.h"

#include <nlohmann/json.hpp>

#include <iosfwd>
#include <memory>
#include <string>

namespace httplib
{
class Client;
}

// panelmark-server's HTTP interface as the tool's commands use it: the URL of
// --server (or PANELMARK_SERVER), the token of --token-file (or
// PANELMARK_TOKEN, never printed), HTTPS checked against the system's
// authorities or those of --ca-file. Every failure is said for people, with
// the exit code: a server that cannot be reached, a certificate not trusted
// and why ("certificate not trusted: self-signed; pass --ca-file"), a token
// refused, the server's own reason.
class ServerApi
{
  public:
    ServerApi();
    ~ServerApi();
    ServerApi(const ServerApi&) = delete;
    ServerApi& operator=(const ServerApi&) = delete;

    // False (the exit code in `code`) after the reason: a bad URL, no token,
    // a --ca-file that cannot be read.
    bool Open(const LinkOptions& options, int& code, std::ostream& err);

    // The answer's JSON, or false (the exit code in `code`) after the reason.
    // `missing`: what a 404 means here. A body is JSON unless `contentType`
    // says otherwise.
    bool Call(const std::string& method, const std::string& path, const nlohmann::json& body, nlohmann::json& answer,
              int& code, std::ostream& err, const std::string& missing = "");
    bool Send(const std::string& method, const std::string& path, const std::string& body,
              const std::string& contentType, nlohmann::json& answer, int& code, std::ostream& err,
              const std::string& missing = "");

    // "http://HOST:PORT", as given without a trailing slash.
    const std::string& Url() const { return url_; }
    // The status of the last answer; 0 when none came.
    int LastStatus() const { return status_; }

  private:
    bool LoadToken(const LinkOptions& options, std::ostream& err);

    std::unique_ptr<httplib::Client> client_;
    std::string token_;
    std::string url_;
    std::string device_; // --device-name: every path under /api/v1/ goes to that switcher's
    std::string host_;
    bool https_ = false;
    int status_ = 0;
};

// Why a server's certificate is not trusted, from OpenSSL's verification
// result (X509_V_ERR_...; 0 when the chain was trusted and the name did not
// match `host`): "self-signed", "issued by an authority this machine does not
// trust", "expired", ...
std::string CertificateProblem(long verifyResult, const std::string& host);
