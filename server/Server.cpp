/*
 * Starts, changes and stops the whole server. Start checks options and maps, opens the database,
 * starts the one device or the switchers, then the TSL inputs and routers, and HTTP after them,
 * because its handlers read what was made before. socket_ tells the two modes apart: it is made
 * only when the options name switchers, and only then can AddSwitcher, RemoveSwitcher and Reload
 * change the set, under switchersMutex_. The start reports failures as exit codes, the switcher
 * calls as HTTP status numbers. Stop takes everything down, HTTP first.
 */
#include "server/Server.h"

#include "server/PageAddress.h"
#include "server/access/AccessToken.h"
#include "server/access/TokenStore.h"
#include "server/switcher/DeviceAddressFile.h"
#include "server/tsl/TslMap.h"

#include <arpa/inet.h>
#include <mutex>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <ostream>
#include <strings.h>
#include <sys/stat.h>

Server::Server() = default;

Server::~Server()
{
    // A Start that fails partway leaves what it has made in place, and RunServer then returns
    // without calling Stop, so this call takes it down. After a normal run it is the second Stop,
    // so the steps there must bear being repeated.
    Stop();
}

// Returns 0 once HTTP serves, else an exit code, with the reason already written to err. A failure
// returns at once and undoes nothing itself; that is left to Stop.
int Server::Start(const ServerOptions& options, std::ostream& err)
{
    // A directory named is checked first: a start that fails creates nothing.
    if (struct stat st{};
        !options.configDir.empty() && (::stat(options.configDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
        err << ServerName << ": --config-dir: " << options.configDir
            << " is not a directory; create it (it holds itf_ip.ini, Panelmark.ini and the access token) or name "
               "another\n";
        return ServerExitBadUsage;
    }
    // Both scoped directories have to be in place before the ProfilePath, ProfileDirectory and
    // StatePath calls below, which locate the token, the maps and the database.
    config_ = std::make_unique<ScopedProfileDirectory>(options.configDir);
    state_ = std::make_unique<ScopedStateDirectory>(options.stateDir);
    HttpOptions http;
    std::string why;
    if (!ParseListenAddress(options.listen, http.address, http.port, why)) {
        err << ServerName << ": --listen: " << why << '\n';
        return ServerExitBadUsage;
    }
    if (!options.tlsCert.empty()) {
        std::optional<std::string> passphrase;
        if (!options.tlsKeyPassphraseFile.empty()) {
            Result<std::string> content =
                ReadOwnerOnlyFile(options.tlsKeyPassphraseFile, "name a file that holds the pass phrase");
            if (!content) {
                err << ServerName << ": --tls-key-passphrase-file: " << content.Why().reason << '\n';
                return ServerExitBadUsage;
            }
            // Without a line end find_first_of gives npos, and substr then takes the whole text:
            // "abc\r\n" and "abc" both give abc.
            passphrase = content->substr(0, content->find_first_of("\r\n")); // its first line
            // The file's text is overwritten as soon as its first line has been copied, so that
            // the pass phrase does not linger in this buffer.
            OPENSSL_cleanse(content->data(), content->size());
        }
        http.tls = TlsContext::Load(options.tlsCert, options.tlsKey, why, passphrase);
        // Done before the result is looked at, so that a failed load overwrites the copy as well.
        if (passphrase)
            OPENSSL_cleanse(passphrase->data(), passphrase->size());
        if (!http.tls) {
            err << ServerName << ": " << why << '\n';
            return ServerExitFailure;
        }
    }
    tls_ = http.tls != nullptr;
    http.keepAlive = options.keepAlive;
    http.connections = options.connections;
    address_ = http.address;

    // A new token is written last, once everything that can fail has not:
    // a start that fails leaves no file behind.
    const Result<ServerToken> own = LoadOrMakeToken(ProfileDirectory());
    if (!own) {
        err << ServerName << ": " << own.Why().reason << '\n';
        return ServerExitBadUsage;
    }
    token_ = own->secret;
    // Remembered until the end of Start, where a new token is written to its file; until then the
    // registry works with the secret held in memory.
    const bool newToken = own->made;
    tokens_ = std::make_unique<TokenRegistry>(token_, ProfileDirectory());
    if (const Outcome loaded = tokens_->Load(); !loaded) {
        err << ServerName << ": " << loaded.Why().reason << '\n';
        return ServerExitBadUsage;
    }

    // The device of --device, else of itf_ip.ini, which an administrator may
    // set or change while the server runs; without one the server serves
    // and sends nothing until it is set.
    WorkerOptions worker;
    std::string source = "--device";
    worker.session.address = options.device;
    worker.session.port = options.port;
    // Only without --device does the worker get an addressSource, by which it can look the address
    // up again later. The port is captured by value because the callback outlives this call, and 0
    // tells it that no port was given.
    if (options.device.empty()) {
        const int givenPort = options.portGiven ? options.port : 0;
        worker.addressSource = [givenPort](std::string& address, int& port) {
            return ReadConfiguredDevice(givenPort, address, port);
        };
        source = "Addr of " + ProfilePath(DeviceAddressFile);
        if (!ReadConfiguredDevice(givenPort, worker.session.address, worker.session.port))
            err << ServerName << ": " << NoDeviceConfigured << ": " << ProfilePath(DeviceAddressFile)
                << " holds no Addr in [" << DeviceAddressSection << "]\n";
    }
    if (!worker.session.address.empty())
        err << ServerName << ": device " << worker.session.address << " (" << source << "), UDP port "
            << worker.session.port << '\n';
    worker.session.strictAddress = true;
    worker.session.lockName = options.lockName;
    worker.session.wear.disturbLimit = options.disturbLimit;
    worker.budget = options.flashBudget;
    worker.autoWriteMs = options.autoWriteMs;
    worker.probeMs = options.probeMs;
    // From the device's start on, the worker's thread writes notes too.
    auto mutex = std::make_shared<std::mutex>();
    // Copies of say_ share one mutex through the shared_ptr, so that notes written through them
    // from several threads do not mix within a line. err is held by reference and has to outlive
    // the server and the threads that log.
    say_ = [&err, mutex](const std::string& text) {
        std::lock_guard lock(*mutex);
        err << ServerName << ": " << text << std::endl;
    };
    worker.log = say_;
    // The flows and the session return their failures; the link still shows
    // its own (a port it cannot bind): they become notes too.
    linkMessages_ = std::make_unique<ScopedMessageHandler>(say_);

    // Every TSL input's map and senders, checked before anything starts.
    std::vector<TslInputConfig> tsl;
    if (!ConfigureTsl(options, tsl, err))
        return ServerExitBadUsage;
    // The routers' follow map, checked before anything starts too.
    std::vector<SwitcherFollow> follow;
    if (!ConfigureRouters(options, follow, err))
        return ServerExitBadUsage;

    // Every accepted edit is committed here before its answer: no database, no start.
    if (const Outcome opened = service_.OpenStore(StatePath(DatabaseFileName),
                                                  options.synchronous == "normal" ? StoreSync::Normal : StoreSync::Full,
                                                  options.auditDays, say_);
        !opened) {
        say_("the database: " + opened.Why().reason);
        return ExitCodeOf(opened.Why().kind);
    }
    // Built on the store that OpenStore has just opened, so it cannot come earlier, and Stop drops
    // it before it stops the service.
    daily_ = std::make_unique<DailyBackups>(*service_.Store(), options.dailyBackups, say_, NowMs);
    daily_->Start();

    // Asked who holds the device, the lock names this program and its page.
    SetInstanceIdentity(ServerProgram, PlainPageAddress(http.address, http.port, tls_), ProfileDirectory());
    std::string explanation;
    // Several switchers share a lock and a socket that StartSwitchers makes; a single device is
    // started by the service, and the result decides between going on and an exit code. A device
    // that does not answer does not end the start: NoChip goes on like Connected.
    if (!options.switchers.empty()) {
        if (const int code = StartSwitchers(options, worker, err))
            return code;
    } else
        switch (service_.Start(worker, explanation)) {
        case SessionResult::Connected: break;
        case SessionResult::NoChip:
            // Without an address no device was asked, so there is no chip message; the missing
            // Addr has been noted above.
            if (!worker.session.address.empty()) { // the system's message and the tool's hint
                say_(ChipNotIdentifiedMessage);
                say_(NoChipHint(worker.session.address, source));
            }
            break;
        case SessionResult::Locked:
            err << ServerName << ": " << DescribeLockHolder(InstanceLock::Holder(options.lockName)) << '\n';
            return ServerExitFailure;
        case SessionResult::BadAddress:
        case SessionResult::BadPort: say_(explanation + " (" + source + ")"); return ServerExitBadUsage;
        default: say_(explanation); return ServerExitFailure;
        }

    // The TSL input and the routers before HTTP: /metrics reads them.
    if (const int code = StartTsl(std::move(tsl)))
        return code;
    if (const int code = StartRouters(options.routers, std::move(follow)))
        return code;
    // The callback finds tsl_ and routers_ null when none are configured. Both are set before HTTP
    // starts and Stop does not reset them, so the pointers do not change while requests read them.
    http_ = std::make_unique<HttpServer>(service_, *tokens_, http, [this](MetricsGauges& gauges) {
        if (tsl_) {
            gauges.tsl = tsl_->Counters();
            gauges.tslRepeats = tsl_->Repeats();
            gauges.tslInputs = tsl_->Status();
        }
        if (routers_)
            gauges.routers = routers_->Status();
    });
    // Lets requests add and remove switchers while the server runs. Both calls take
    // switchersMutex_, which keeps them apart from each other and from a Reload on the main
    // thread.
    http_->SetSwitcherControl(
        [this](const SwitcherSettings& settings, std::string& failure) { return AddSwitcher(settings, failure); },
        [this](const std::string& name, std::string& failure) { return RemoveSwitcher(name, failure); });
    if (const Outcome serving = http_->Start(); !serving) {
        say_(serving.Why().reason);
        return ExitCodeOf(serving.Why().kind);
    }
    // The identity set earlier carried the port that was asked for; now that HTTP listens,
    // HttpPort gives the one in use.
    SetInstanceIdentity(ServerProgram, PlainPageAddress(address_, HttpPort(), tls_),
                        ProfileDirectory()); // the port taken
    if (!tls_ && !IsLoopbackAddress(address_))
        say_("warning: HTTP on " + address_ +
             " without TLS: the access token and every label cross the network in clear; give --tls-cert and "
             "--tls-key (or TlsCert and TlsKey in server.ini)");
    if (newToken) {
        // If the token cannot be written, the start fails although HTTP already serves; the
        // destructor's Stop then ends it.
        if (const Outcome stored = StoreToken(ProfileDirectory(), token_); !stored) {
            say_(stored.Why().reason);
            return ServerExitBadUsage;
        }
        // Reached only when a new token was made and stored, not when an existing one was read.
        madeToken_ = true;
        say_("a new access token is in " + ProfilePath(TokenFileName));
    }
    return 0;
}

// Runs within Start, before HTTP or Reload can reach the switcher list, so it calls
// AddSwitcherLocked without holding switchersMutex_. Returns 0 or an exit code.
int Server::StartSwitchers(const ServerOptions& options, const WorkerOptions& common, std::ostream& err)
{
    // One lock and one socket for every switcher: each device's replies are
    // sorted to its own link by their sender.
    lock_ = std::make_unique<InstanceLock>(options.lockName);
    // Taken before the socket is opened, so that a second server with the same lock name ends here
    // and does not touch the device port. The message tells a lock that cannot be taken at all
    // from one that another program holds.
    if (!lock_->Acquire()) {
        err << ServerName << ": "
            << (lock_->Unavailable() ? "cannot take the lock " + options.lockName
                                     : DescribeLockHolder(InstanceLock::Holder(options.lockName)))
            << '\n';
        return ServerExitFailure;
    }
    socket_ = std::make_unique<SharedDeviceSocket>(options.port);
    if (!socket_->Bound()) {
        say_("the switchers' UDP port " + std::to_string(options.port) + " cannot be had");
        return ServerExitFailure;
    }
    // Kept for switchers added later by a request or a reload, which start from the same defaults.
    // Both are set before the loop because AddSwitcherLocked reads them.
    common_ = common;
    options_ = options;
    for (const SwitcherSettings& settings : options.switchers) {
        std::string why;
        // One switcher that cannot be started ends the whole start, whereas a later addition only
        // reports its failure. A device that does not answer is no such failure, as it still gives
        // 201.
        if (AddSwitcherLocked(settings, why) != 201) {
            say_(why);
            return ServerExitFailure;
        }
    }
    return 0;
}

// Starts one switcher and returns 201, or 409 for a clash with a held one and 500 for a failed
// start, with the reason in why. Callers hold switchersMutex_, except StartSwitchers, which runs
// before others can reach the list.
int Server::AddSwitcherLocked(const SwitcherSettings& settings, std::string& why)
{
    for (const SwitcherSettings& held : switchers_) {
        if (held.name == settings.name) {
            why = "there is a switcher named " + settings.name + " already";
            return 409;
        }
        // Replies on the shared socket are told apart by their sender, so two switchers cannot
        // have the same address and port. The same address with another port is accepted.
        if (held.address == settings.address && held.port == settings.port) {
            why = settings.address + ":" + std::to_string(settings.port) + " is the switcher " + held.name + "'s";
            return 409;
        }
    }
    // common_ is copied into the start, so the changes below touch this switcher alone. An empty
    // style falls back to SettingsFile.
    SwitcherStart start{settings.name, settings.style.empty() ? SettingsFile : settings.style, common_};
    WorkerOptions& worker = start.worker;
    // common_ carries the itf_ip.ini lookup when no --device was given; it is cleared because a
    // switcher's address comes from its own settings.
    worker.addressSource = nullptr;
    worker.session.address = settings.address;
    worker.session.port = settings.port;
    // A borrowed pointer: socket_ has to outlive the workers, so Stop resets it only after
    // service_.Stop.
    worker.session.sharedSocket = socket_.get();
    // The switcher's own value goes before the server-wide one, even when it is 0, because
    // value_or falls back only when nothing was given.
    worker.autoWriteMs = settings.autoWriteMs.value_or(options_.autoWriteMs);
    worker.budget.burst = settings.flashBurst.value_or(options_.flashBudget.burst);
    worker.budget.lifeYears = settings.flashLifeYears.value_or(options_.flashBudget.lifeYears);
    const std::string named = "switcher " + settings.name + ": ";
    // The worker goes on logging after this function has returned, so the callback holds its own
    // copies of say_ and of the prefix.
    worker.log = [say = say_, named](const std::string& text) { say(named + text); };
    say_(named + "device " + settings.address + ", UDP port " + std::to_string(settings.port));
    std::string explanation;
    // A device that does not answer counts as started: it is noted, the switcher is listed and the
    // caller gets 201.
    switch (service_.Start(start, explanation)) {
    case SessionResult::Connected: break;
    case SessionResult::NoChip: say_(named + ChipNotIdentifiedMessage); break;
    default: why = named + explanation; return 500;
    }
    // Listed only after the start succeeded, so that a failed attempt does not make the checks
    // above refuse its name or address the next time.
    switchers_.push_back(settings);
    return 201;
}

int Server::AddSwitcher(const SwitcherSettings& settings, std::string& why)
{
    std::lock_guard lock(switchersMutex_);
    // Without socket_ the server was started for one device. The mode is chosen in Start and does
    // not change while it runs, so the request is refused with 409.
    if (!socket_) {
        why = "this server drives the one device of itf_ip.ini (or --device); to drive several, give each a [Device "
              "NAME] section in server.ini";
        return 409;
    }
    return AddSwitcherLocked(settings, why);
}

int Server::RemoveSwitcher(const std::string& name, std::string& why)
{
    std::lock_guard lock(switchersMutex_);
    return RemoveSwitcherLocked(name, why);
}

// Returns 200, 404 for an unknown name, or 409 in one-device mode and for a switcher that a TSL
// input or the follow map feeds. The caller holds switchersMutex_. name must not refer into
// switchers_, because it is still read after the entry has been erased.
int Server::RemoveSwitcherLocked(const std::string& name, std::string& why)
{
    if (!socket_) {
        why = "this server drives the one device of itf_ip.ini (or --device): it has no switcher to remove";
        return 409;
    }
    const auto held =
        std::find_if(switchers_.begin(), switchers_.end(), [&](const SwitcherSettings& s) { return s.name == name; });
    if (held == switchers_.end()) {
        why = "there is no switcher named \"" + name + "\"";
        return 404;
    }
    // StartTsl gave the running inputs pointers to the models of these switchers, so a switcher in
    // this list has to stay while the inputs run. The next check does the same for the routers'
    // targets.
    if (std::any_of(tslTargets_.begin(), tslTargets_.end(),
                    [&](const SwitcherRegistry::Entry& fed) { return fed->Name() == name; })) {
        why = "the TSL inputs feed the switcher " + name + "; it is removed with a restart";
        return 409;
    }
    if (std::any_of(routerTargets_.begin(), routerTargets_.end(),
                    [&](const SwitcherRegistry::Entry& fed) { return fed->Name() == name; })) {
        why = "the routers' follow map feeds the switcher " + name + "; it is removed with a restart";
        return 409;
    }
    // The switcher leaves the registry (new requests no longer find it), its
    // worker stops (a write that runs finishes); what the database keeps of
    // it stays, for it to come back with.
    if (const SwitcherRegistry::Entry removed = service_.Switchers().Remove(name))
        removed->Stop();
    switchers_.erase(held);
    say_("switcher " + name + " removed (its history kept)");
    return 200;
}

// Brings the running switchers in line with server.ini as it is now. It holds switchersMutex_
// throughout and therefore calls the Locked methods; the public ones would take the mutex a second
// time. Problems are logged and do not stop the server.
void Server::Reload(std::ostream& err)
{
    std::lock_guard lock(switchersMutex_);
    ServerOptions fresh;
    if (!ReadServerSettings(ProfileDirectory(), fresh, err)) {
        say_("SIGHUP: server.ini not taken; the switchers stay as they are");
        return;
    }
    if (!socket_) {
        if (!fresh.switchers.empty())
            say_("SIGHUP: the [Device NAME] sections apply at the next start (this one drives the device of "
                 "itf_ip.ini)");
        return;
    }
    // A copy, because RemoveSwitcherLocked erases from switchers_ during the loop and still reads
    // the name it was given afterwards.
    const std::vector<SwitcherSettings> before = switchers_;
    std::string why;
    for (const SwitcherSettings& held : before) {
        // A switcher that is gone from the file or has changed is removed here, and a changed one
        // is started afresh below. All removals come first: when A and B swap addresses, both are
        // gone before either is added, so neither addition clashes.
        const auto now = std::find_if(fresh.switchers.begin(), fresh.switchers.end(),
                                      [&](const SwitcherSettings& s) { return s.name == held.name; });
        if ((now == fresh.switchers.end() || !(*now == held)) && RemoveSwitcherLocked(held.name, why) != 200)
            say_("SIGHUP: " + why);
    }
    // Adds only names that are not listed. A changed switcher whose removal was refused is still
    // listed, so it is passed over and keeps its old settings.
    for (const SwitcherSettings& wanted : fresh.switchers)
        if (std::none_of(switchers_.begin(), switchers_.end(),
                         [&](const SwitcherSettings& s) { return s.name == wanted.name; }) &&
            AddSwitcherLocked(wanted, why) != 201)
            say_("SIGHUP: " + why);
}

// Turns the input settings into configurations without opening a port, so a mistake is found
// before the database or a device is touched. Returns false with the reason on err at the first
// input that fails.
bool Server::ConfigureTsl(const ServerOptions& options, std::vector<TslInputConfig>& inputs, std::ostream& err)
{
    unsigned char parsed[sizeof(in6_addr)];
    const std::vector<TslInputSettings> all = TslInputs(options);
    // The common address is checked only when there are inputs. inet_pton takes numeric addresses
    // alone, so a host name is refused; the buffer has room for IPv6 and serves both tries, and
    // its content is not used.
    if (!all.empty() && ::inet_pton(AF_INET, options.tslListen.c_str(), parsed) != 1 &&
        ::inet_pton(AF_INET6, options.tslListen.c_str(), parsed) != 1) {
        err << ServerName << ": --tsl-listen: \"" << options.tslListen << "\" is not a numeric IP address\n";
        return false;
    }
    std::string why;
    SenderAllowList common;
    if (!all.empty() && !SenderAllowList::Parse(options.tslAllow, common, why)) {
        err << ServerName << ": --tsl-allow: " << why << '\n';
        return false;
    }
    for (const TslInputSettings& input : all) {
        TslInputConfig config;
        config.name = input.name;
        TslListenerOptions& listen = config.listen;
        listen.format = input.format;
        listen.screen = uint16_t(input.screen.value_or(options.tslScreen));
        // An input without an Allow of its own keeps this common list.
        listen.allowed = common;
        if (input.allow && !SenderAllowList::Parse(*input.allow, listen.allowed, why)) {
            err << ServerName << ": input " << input.name << ": Allow: " << why << '\n';
            return false;
        }
        listen.address = input.address.empty() ? options.tslListen : input.address;
        // Only the chosen transport gets its port; StartTsl later tells the transports apart by
        // which port is not negative.
        switch (input.transport) {
        case TslTransport::Udp: listen.udpPort = input.port; break;
        case TslTransport::Tcp: listen.tcpPort = input.port; break;
        case TslTransport::Connect:
            listen.connectAddress = input.address;
            listen.connectPort = input.port;
            break;
        }
        // The switcher it feeds: one of the [Device NAME] sections (or
        // "default" of a server of one device).
        // (server.ini's reading has checked that it names one).
        config.device = input.device;
        // Without a Map, a switcher's own map when it has one.
        const std::string ownMap = input.device.empty() ? "" : "tsl-map-" + input.device + ".csv";
        struct stat own {
        };
        // The switcher's own file is used only when the input gives no map, base or offset and the
        // file exists. For the device A that is tsl-map-A.csv in the profile directory; with an
        // offset of 1 the file is passed over and the shifted map is used.
        const bool useOwnMap = input.map.empty() && input.base == 0 && input.offset == 0 && !ownMap.empty() &&
                               ::stat(ProfilePath(ownMap).c_str(), &own) == 0;
        std::vector<std::string> errors;
        // The first case that fits decides. The shifted map is computed and not read from a file,
        // so the comma expression makes that case true; the others fill errors when they fail.
        const bool loaded = useOwnMap               ? LoadTslMapFile(ProfilePath(ownMap), config.map, errors)
                            : input.map.empty()     ? (config.map = TslMap::Shifted(input.base, input.offset), true)
                            : input.mapMayBeMissing ? LoadTslMap(ProfileDirectory(), config.map, errors)
                                                    : LoadTslMapFile(ProfilePath(input.map), config.map, errors);
        if (!loaded) {
            for (const std::string& error : errors)
                err << ServerName << ": input " << input.name << ": " << error << '\n';
            return false;
        }
        inputs.push_back(std::move(config));
    }
    return true;
}

// Reads the follow maps and resolves no switcher yet, since none runs at this point. An empty
// switcher name stands for the default one, which StartRouters looks up. maps is filled only when
// each file has loaded.
bool Server::ConfigureRouters(const ServerOptions& options, std::vector<SwitcherFollow>& maps, std::ostream& err)
{
    std::vector<std::string> names, errors;
    for (const RouterSettings& router : options.routers)
        names.push_back(router.name);
    // follow.csv for the switcher "default" (or the only one), and a
    // follow-NAME.csv of each switcher of server.ini beside it.
    std::vector<SwitcherFollow> files{{"", FollowMapFileName, {}}};
    for (const SwitcherSettings& switcher : options.switchers)
        files.push_back({switcher.name, SwitcherFollowMapFileName(switcher.name), {}});
    for (SwitcherFollow& file : files)
        if (!LoadFollowMap(ProfileDirectory(), names, file.map, errors, file.file)) {
            for (const std::string& error : errors)
                err << ServerName << ": " << error << '\n';
            return false;
        }
    maps = std::move(files);
    return true;
}

// Pairs each follow map with the model of its switcher and starts the following. Without routers
// it returns 0 and leaves routers_ null, and the maps go unused. The switchers must already be
// running, because they are looked up in the registry.
int Server::StartRouters(const std::vector<RouterSettings>& routers, std::vector<SwitcherFollow> maps)
{
    if (routers.empty())
        return 0;
    for (const RouterSettings& router : routers) {
        // Counted over all the maps and without regard to case: 3 entries in one map and 2 in
        // another are logged as 5 labels.
        size_t following = 0;
        for (const SwitcherFollow& map : maps)
            for (const FollowEntry& entry : map.map.Entries())
                following += ::strcasecmp(entry.router.c_str(), router.name.c_str()) == 0 ? 1 : 0;
        say_("router " + router.name + ": " + RouterProtocolName(router.protocol) + " " + router.host + " TCP " +
             std::to_string(router.port) + ", " + std::to_string(following) + " label(s) follow it");
    }
    routers_ = std::make_unique<RouterFollow>(say_);
    std::vector<FollowTarget> targets;
    for (SwitcherFollow& map : maps) {
        // A map without entries needs no switcher, so a server of several switchers can do without
        // a default one as long as follow.csv has no entries.
        if (map.map.Entries().empty())
            continue;
        const SwitcherRegistry::Entry followed =
            map.switcher.empty() ? service_.Switchers().Default() : service_.Switchers().Find(map.switcher);
        if (!followed) {
            say_("routers: " + map.file +
                 " feeds the switcher \"default\", and the server drives several, none of "
                 "that name: give each switcher its own " +
                 SwitcherFollowMapFileName("NAME"));
            return ServerExitBadUsage;
        }
        say_("routers: " + map.file + " feeds the switcher " + followed->Name());
        // The target holds a bare pointer to the model. The entry is also put in routerTargets_,
        // which makes RemoveSwitcherLocked refuse to remove that switcher while the routers feed
        // it.
        targets.push_back({&followed->Model(), std::move(map.map)});
        routerTargets_.push_back(followed);
    }
    if (const Outcome started = routers_->Start(routers, std::move(targets)); !started) {
        say_(started.Why().reason);
        return ExitCodeOf(started.Why().kind);
    }
    return 0;
}

// Finds the switchers that each input feeds, then starts all inputs in one TslInput. The
// descriptions are made first, because the inputs are moved into Start, and are logged only once
// listening has succeeded.
int Server::StartTsl(std::vector<TslInputConfig> inputs)
{
    if (inputs.empty())
        return 0;
    std::vector<std::string> lines;
    for (const TslInputConfig& input : inputs) {
        const TslListenerOptions& l = input.listen;
        std::string line = "TSL UMD input " + input.name + ": ";
        // A negative port means that the transport is not used: connectPort is looked at first,
        // then udpPort, and TCP is what remains.
        if (l.connectPort >= 0)
            line += "connects to " + l.connectAddress + " TCP " + std::to_string(l.connectPort);
        else
            line += "on " + l.address + (l.udpPort >= 0 ? " UDP " : " TCP ") +
                    std::to_string(l.udpPort >= 0 ? l.udpPort : l.tcpPort);
        if (!input.device.empty())
            line += ", feeds switcher " + input.device;
        line += ", screen " + std::to_string(l.screen) + ", framing " + TslFramingName(l.format.framing) +
                ", versions " + l.format.versions.Text();
        if (l.connectPort < 0)
            line += ", from " + l.allowed.Text() +
                    (l.allowed.OnlyLoopback() ? " (this machine only; --tsl-allow or Allow names others)" : "");
        lines.push_back(line);
    }
    // Each input feeds its Device's switcher; one without feeds each switcher
    // with a TslScreen the texts of its screen, else the server's default one.
    const SwitcherRegistry::Entry fallback = service_.Switchers().Default();
    // Holds only switchers whose settings have a TslScreen, which is why the loop below may read
    // tslScreen without checking it again.
    std::vector<SwitcherRegistry::Entry> screened;
    for (const SwitcherSettings& settings : switchers_)
        if (settings.tslScreen)
            if (const SwitcherRegistry::Entry entry = service_.Switchers().Find(settings.name))
                screened.push_back(entry);
    // An input and its description share the index i, so lines must keep the order of inputs.
    for (size_t i = 0; i < inputs.size(); ++i) {
        TslInputConfig& input = inputs[i];
        // A device named by the input goes before the screens. Otherwise, with switcher A on
        // screen 1 and B on screen 2, the input gets both screens, and its line reads ", screens 1
        // to A, 2 to B," in place of its single screen.
        if (input.device.empty() && !screened.empty()) {
            std::string each;
            for (const SwitcherRegistry::Entry& entry : screened) {
                const auto settings = std::find_if(switchers_.begin(), switchers_.end(),
                                                   [&](const SwitcherSettings& s) { return s.name == entry->Name(); });
                const auto screen = uint16_t(*settings->tslScreen);
                input.screens.push_back({screen, &entry->Model(), entry->Memory()});
                input.listen.screens.push_back(screen);
                each += (each.empty() ? "" : ", ") + std::to_string(screen) + " to " + entry->Name();
                tslTargets_.push_back(entry);
            }
            // Its line names each screen's switcher in place of one screen.
            const std::string one = ", screen " + std::to_string(input.listen.screen) + ",";
            if (const size_t at = lines[i].find(one); at != std::string::npos)
                lines[i].replace(at, one.size(), ", screens " + each + ",");
            continue;
        }
        const SwitcherRegistry::Entry target =
            input.device.empty() ? fallback : service_.Switchers().Find(input.device);
        if (!target) {
            say_("TSL: input " + input.name +
                 (input.device.empty() ? ": the server drives several switchers and none is named default: name "
                                         "the one it feeds (Device = NAME)"
                                       : ": the switcher " + input.device + " did not start"));
            return ServerExitBadUsage;
        }
        input.target = &target->Model();
        input.store = target->Memory();
        tslTargets_.push_back(target);
    }
    // front() needs a filled list: there is at least one input here, and each has added a target
    // or ended the start above.
    tsl_ = std::make_unique<TslInput>(tslTargets_.front()->Model(), tslTargets_.front()->Memory());
    if (const Outcome listening = tsl_->Start(std::move(inputs)); !listening) {
        say_("TSL: " + listening.Why().reason);
        return ExitCodeOf(listening.Why().kind);
    }
    for (const std::string& line : lines)
        say_(line);
    return 0;
}

// Takes things down before what they use. HTTP, the TSL inputs and the routers reach into the
// service, so they stop first, and the daily backups go before the service because they work on
// its store. The socket follows the service, whose workers borrow it. The lock is given up after
// that, so that another program cannot take it while workers still run. The scoped directories go
// last, in the reverse order of their making.
void Server::Stop()
{
    // This and the next two are null after a start that failed early; tsl_ and routers_ are also
    // null when none are configured.
    if (http_)
        http_->Stop();
    if (tsl_)
        tsl_->Stop();
    if (routers_)
        routers_->Stop();
    daily_.reset();
    service_.Stop();
    socket_.reset();
    lock_.reset();
    linkMessages_.reset();
    state_.reset();
    config_.reset();
}

std::vector<std::string> Server::PageAddresses(bool withToken) const
{
    // An empty token makes PageAddressesOf leave out the "#token=" part, so the secret appears
    // only when the caller asks for it.
    return PageAddressesOf(address_, HttpPort(), tls_, withToken ? token_ : "");
}
