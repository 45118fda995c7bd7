#pragma once
#include "link/SharedDeviceSocket.h"
#include "platform/Instance.h"
#include "platform/Message.h"
#include "platform/Profile.h"
#include "server/HttpServer.h"
#include "server/ServerOptions.h"
#include "server/access/TokenStore.h"
#include "server/store/DailyBackups.h"
#include "server/switcher/LabelService.h"
#include "server/switcher/RouterFollow.h"
#include "server/switcher/TslInput.h"
#include "server/tsl/TslMap.h"

#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The whole server: the configuration directory, the token, the label
// service with its device, the HTTP interface and the TSL input, started in
// that order and stopped the other way round.
class Server
{
  public:
    Server();
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // 0 when everything runs; else the exit code, after the reason on `err`.
    // Notes (the device, its messages, the writes) go to `err` as they come.
    int Start(const ServerOptions& options, std::ostream& err);
    // Event streams end, requests that run finish, the TSL input closes, a
    // write that runs finishes.
    void Stop();

    LabelService& Service() { return service_; }
    const std::string& Token() const { return token_; }
    int HttpPort() const { return http_ ? http_->Port() : -1; }
    ConnectionCounters HttpConnections() const { return http_ ? http_->Connections() : ConnectionCounters{}; }
    int TslUdpPort() const { return tsl_ ? tsl_->UdpPort() : -1; }
    int TslTcpPort() const { return tsl_ ? tsl_->TcpPort() : -1; }
    // Every TSL input's state; none without TSL.
    std::vector<TslInputStatus> TslStatus() const { return tsl_ ? tsl_->Status() : std::vector<TslInputStatus>{}; }
    // Every router's state; none without routers.
    std::vector<RouterReport> Routers() const { return routers_ ? routers_->Status() : std::vector<RouterReport>{}; }
    // "http://ADDR:PORT/" (https with TLS), with "#token=..." when asked;
    // for a server that listens on every address, one per address of this
    // host's interfaces, loopback first.
    std::vector<std::string> PageAddresses(bool withToken = false) const;
    // A switcher added, or removed (its history kept), while the server
    // runs: the HTTP status (201, 200) or another with the reason. Only a
    // server of [Device NAME] sections has switchers to add and remove.
    int AddSwitcher(const SwitcherSettings& settings, std::string& why);
    int RemoveSwitcher(const std::string& name, std::string& why);
    // server.ini read again (SIGHUP): the switchers whose sections are gone
    // or changed removed, those new or changed added; what fails is said.
    void Reload(std::ostream& err);
    // Whether this start made the token (the first start): only then may it
    // be shown, and only to the person who started the server.
    bool MadeToken() const { return madeToken_; }

  private:
    // The switchers of server.ini's [Device NAME] sections on one socket,
    // under one lock; 0, else the exit code after the reason.
    int StartSwitchers(const ServerOptions& options, const WorkerOptions& common, std::ostream& err);
    int AddSwitcherLocked(const SwitcherSettings& settings, std::string& why);
    int RemoveSwitcherLocked(const std::string& name, std::string& why);
    // Each TSL input's listener options and map; false after the reason.
    bool ConfigureTsl(const ServerOptions& options, std::vector<TslInputConfig>& inputs, std::ostream& err);
    int StartTsl(std::vector<TslInputConfig> inputs);
    // The follow map of follow.csv against the routers of the settings; false after the reason.
    // A switcher's follow map: its name (empty: follow.csv's, for the
    // switcher "default" or the only one), its file and the map.
    struct SwitcherFollow {
        std::string switcher;
        std::string file;
        FollowMap map;
    };
    bool ConfigureRouters(const ServerOptions& options, std::vector<SwitcherFollow>& maps, std::ostream& err);
    int StartRouters(const std::vector<RouterSettings>& routers, std::vector<SwitcherFollow> maps);

    std::unique_ptr<ScopedProfileDirectory> config_;
    std::unique_ptr<ScopedStateDirectory> state_;
    // With [Device NAME] sections: the lock, held once for all, and the one
    // socket of every switcher's link (both outlive the switchers' sessions).
    std::unique_ptr<InstanceLock> lock_;
    std::unique_ptr<SharedDeviceSocket> socket_;
    std::mutex switchersMutex_;                       // one addition, removal or reload at a time; guards what follows
    std::vector<SwitcherSettings> switchers_;         // as each running switcher was started
    WorkerOptions common_;                            // what every switcher's worker shares
    ServerOptions options_;                           // as the server started
    std::vector<SwitcherRegistry::Entry> tslTargets_; // the switchers the TSL inputs feed, held while they run
    std::vector<SwitcherRegistry::Entry> routerTargets_; // the switchers the routers' follow maps feed, likewise
    LabelService service_;
    std::unique_ptr<HttpServer> http_;
    std::unique_ptr<TslInput> tsl_;
    std::unique_ptr<RouterFollow> routers_;
    std::unique_ptr<DailyBackups> daily_; // after the service: it copies its database
    std::string token_;
    std::unique_ptr<TokenRegistry> tokens_;
    std::string address_;
    bool tls_ = false;
    bool madeToken_ = false;
    std::function<void(const std::string&)> say_;        // a line on the error stream, from any thread
    std::unique_ptr<ScopedMessageHandler> linkMessages_; // the link's messages as notes, while it runs
};
