/*
 * Counts label edits and device writes per switcher, and renders them as Prometheus text together
 * with gauges the caller supplies. Count takes server events and adds to counts_, which lives as
 * long as the object; Render reads those totals and formats the current values handed in as
 * MetricsGauges. Both sides take mutex_, so events can be counted while another thread asks for
 * the metrics. Each metric family is written through a Family, whose constructor puts out the head
 * and whose samples must follow before the next family starts.
 */
#include "server/metrics/Metrics.h"

#include "server/events/DeviceState.h"
#include "server/events/ServerEvents.h"

#include <algorithm>
#include <cstdio>
#include <functional>

namespace
{
// The order in which the modes appear in the output; the counters themselves are indexed by the
// enum's value.
constexpr std::array<WriteMode, 2> Modes{WriteMode::Full, WriteMode::Changed};

// Nine significant digits, without trailing zeros: 0.25 stays 0.25, and 1234567891 becomes
// 1.23456789e+09. The longest result of this format fits the buffer easily.
std::string Number(double value)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.9g", value);
    return buffer;
}

// Lines of one metric family.
class Family
{
  public:
    // The head goes out at once, even if no sample follows, so callers that may have nothing to
    // show must decide before constructing one.
    Family(std::string& out, const char* name, const char* type, const char* help) : out_(out), name_(name)
    {
        out_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    }
    // `suffix` extends the family's name for one line, as a histogram needs for its _bucket, _sum
    // and _count.
    void Sample(const std::string& labels, double value, const char* suffix = "")
    {
        SampleText(labels, Number(value), suffix);
    }
    // A value written already (a time in seconds, whose digits %.9g would cut).
    void SampleText(const std::string& labels, const std::string& value, const char* suffix = "")
    {
        // With the name "x", the suffix "_count", the labels mode="full" and the value 3 this
        // gives x_count{mode="full"} 3. Without labels the braces are left out too. The labels
        // come in already quoted and joined.
        out_ += name_ + suffix + (labels.empty() ? "" : "{" + labels + "}") + " " + value + "\n";
    }

  private:
    // The caller's string, appended to directly; it must outlive the Family.
    std::string& out_;
    std::string name_;
};
} // namespace

// The labels of one switcher's sample: device="NAME" first.
static std::string Of(const std::string& switcher, const std::string& labels = "")
{
    // Of("A", "mode=\"full\"") gives device="A",mode="full"; without further labels no comma is
    // added.
    return "device=\"" + switcher + "\"" + (labels.empty() ? "" : "," + labels);
}

void Metrics::CountEdits(const std::string& switcher, EditOrigin origin, int labels)
{
    std::lock_guard lock(mutex_);
    // The first edit of a switcher creates its entry, with which Render will go on listing it even
    // after it is gone from the gauges.
    counts_[switcher].edits[size_t(origin)] += uint64_t(labels);
}

void Metrics::CountWrite(const std::string& switcher, WriteMode mode, bool ok, double seconds, int pagesProgrammed)
{
    std::lock_guard lock(mutex_);
    Counts& counts = counts_[switcher];
    Writes& w = counts.writes[size_t(mode)];
    // Index 1 is success and 0 failure; Render reads the array with the same convention.
    ++w.outcomes[ok ? 1 : 0];
    ++w.count;
    w.seconds += seconds;
    // Buckets are cumulative as they are counted: with limits of 1, 2 and 5 seconds, a write of
    // 1.5 seconds raises those for 2 and 5. Render can therefore print them without adding up. A
    // write longer than the last limit shows only in `count`.
    for (size_t i = 0; i < DurationBuckets.size(); ++i)
        if (seconds <= DurationBuckets[i])
            ++w.buckets[i];
    // Added whatever the outcome, since a failed write may have programmed pages before it
    // stopped.
    counts.pagesProgrammed += uint64_t(pagesProgrammed);
}

void Metrics::RenderRouters(std::string& out, const std::vector<RouterReport>& routers)
{
    // Without routers the families are left out altogether, heads included.
    if (routers.empty())
        return;
    // Router names are letters, digits, '-', '_' and '.': nothing to escape.
    auto label = [](const RouterReport& r) { return "router=\"" + r.settings.name + "\""; };
    // Whole milliseconds split into seconds and a three-digit fraction: 1700000000123 becomes
    // 1700000000.123, where Number would give 1.7e+09. No time gives 0.000.
    auto seconds = [](const std::optional<RouterStatus::Time>& when) {
        const int64_t ms =
            when ? std::chrono::duration_cast<std::chrono::milliseconds>(when->time_since_epoch()).count() : 0;
        char text[32];
        std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(ms / 1000),
                      static_cast<long long>(ms % 1000));
        return std::string(text);
    };
    {
        Family f(out, "panelmark_router_connected", "gauge", "1 while the server is connected to a router it follows.");
        for (const RouterReport& r : routers)
            f.Sample(label(r) + ",protocol=\"" + RouterProtocolName(r.settings.protocol) + "\"",
                     r.status.connected ? 1 : 0);
    }
    {
        Family f(out, "panelmark_router_lost_since_timestamp_seconds", "gauge",
                 "Since when a router is lost, in seconds since the epoch; 0: connected.");
        // A connected router reports 0 whatever lostSince holds, so the value agrees with the help
        // text.
        for (const RouterReport& r : routers)
            f.SampleText(label(r), seconds(r.status.connected ? std::nullopt : r.status.lostSince));
    }
    {
        Family f(out, "panelmark_router_connections_total", "counter", "Connections made to a router.");
        for (const RouterReport& r : routers)
            f.Sample(label(r), double(r.status.connections));
    }
    {
        Family f(out, "panelmark_router_messages_total", "counter",
                 "Blocks (Videohub) or messages (SW-P-08) taken from a router.");
        for (const RouterReport& r : routers)
            f.Sample(label(r), double(r.status.counters.taken));
    }
    {
        Family f(out, "panelmark_router_dropped_total", "counter", "Bytes of a router dropped, by reason.");
        // Every reason gets a line even at zero, so a series exists before its first drop and its
        // increase can be seen.
        for (const RouterReport& r : routers)
            for (size_t d = 0; d < RouterDropKinds; ++d)
                f.Sample(label(r) + ",reason=\"" + RouterDropName(RouterDrop(d)) + "\"",
                         double(r.status.counters.dropped[d]));
    }
}

void Metrics::RenderTslInputs(std::string& out, const std::vector<TslInputStatus>& inputs)
{
    if (inputs.empty())
        return;
    // Input names are letters, digits, '-', '_' and '.': nothing to escape.
    auto label = [](const TslInputStatus& i) { return "input=\"" + i.name + "\""; };
    {
        Family f(out, "panelmark_tsl_input_connected", "gauge",
                 "1 while a TSL input is connected: to its controller (connect), or a sender to it (tcp).");
        // An input for which Connected() has no answer gets no line, which keeps it apart from one
        // that is known to be disconnected and shows 0.
        for (const TslInputStatus& i : inputs)
            if (const std::optional<bool> connected = i.Connected())
                f.Sample(label(i) + ",transport=\"" + TslTransportName(i.transport) + "\"", *connected ? 1 : 0);
    }
    {
        Family f(out, "panelmark_tsl_input_last_packet_timestamp_seconds", "gauge",
                 "When a TSL input last took a packet, in seconds since the epoch; 0: never.");
        for (const TslInputStatus& i : inputs) {
            // The same split into seconds and milliseconds as for the routers, with 0.000 for an
            // input that has taken no packet.
            const int64_t ms =
                i.counters.lastPacket
                    ? std::chrono::duration_cast<std::chrono::milliseconds>(i.counters.lastPacket->time_since_epoch())
                          .count()
                    : 0;
            char text[32];
            std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(ms / 1000),
                          static_cast<long long>(ms % 1000));
            f.SampleText(label(i), text);
        }
    }
    {
        Family f(out, "panelmark_tsl_input_packets_total", "counter", "TSL packets taken, by input.");
        for (const TslInputStatus& i : inputs)
            f.Sample(label(i), double(i.counters.packets));
    }
    {
        Family f(out, "panelmark_tsl_input_texts_total", "counter", "TSL texts handed to the labels, by input.");
        for (const TslInputStatus& i : inputs)
            f.Sample(label(i), double(i.counters.texts));
    }
    {
        Family f(out, "panelmark_tsl_input_dropped_total", "counter",
                 "TSL packets, messages and senders dropped, by input and reason.");
        // Drops and refusals share one family and the label "reason", so a name from TslDropName
        // must not also come from TslRefusalName: the same input would then have two samples with
        // equal labels.
        for (const TslInputStatus& i : inputs) {
            for (size_t r = 0; r < TslDropKinds; ++r)
                f.Sample(label(i) + ",reason=\"" + TslDropName(TslDrop(r)) + "\"", double(i.counters.dropped[r]));
            for (size_t r = 0; r < TslRefusalKinds; ++r)
                f.Sample(label(i) + ",reason=\"" + TslRefusalName(TslRefusal(r)) + "\"", double(i.counters.refused[r]));
        }
    }
    {
        Family f(out, "panelmark_tsl_input_connects_total", "counter",
                 "Connections made to a TSL controller that listens, by outcome.");
        // Only inputs that make the connection themselves have outcomes here; the other transports
        // are skipped.
        for (const TslInputStatus& i : inputs)
            if (i.transport == TslTransport::Connect) {
                f.Sample(label(i) + ",outcome=\"connected\"", double(i.counters.connects));
                f.Sample(label(i) + ",outcome=\"failed\"", double(i.counters.connectFailures));
            }
    }
}

// Takes no lock itself; CountEdits and CountWrite each take it. Events of other kinds fall through
// uncounted.
void Metrics::Count(const ServerEvent& event)
{
    if (const auto* label = std::get_if<LabelChanged>(&event.change)) {
        CountEdits(event.switcher, label->origin, 1);
    } else if (const auto* changed = std::get_if<WriteChanged>(&event.change)) {
        const WriteStatus& w = changed->write;
        // Only the final states count, so the events of a write still under way add nothing. The
        // duration is turned from milliseconds into seconds, the unit of the buckets: 2500 becomes
        // 2.5.
        if (w.state == WriteState::Done || w.state == WriteState::Failed)
            CountWrite(event.switcher, w.mode, w.state == WriteState::Done, double(w.durationMs) / 1000,
                       w.pagePrograms);
    }
}

// Writes the hold for every switcher, and the wear figures only for those that have them.
void Metrics::RenderWear(std::string& out, const std::vector<SwitcherGauges>& switchers)
{
    {
        Family f(out, "panelmark_flash_writes_held", "gauge",
                 "1 while the writes the server starts on its own wait for the budget of erases.");
        for (const SwitcherGauges& g : switchers)
            f.Sample(Of(g.name), g.heldUntil ? 1 : 0);
    }
    {
        Family f(out, "panelmark_flash_held_until_seconds", "gauge",
                 "Until when those writes wait, in seconds since the epoch; 0 when they do not.");
        // Whole seconds here, passed through Number and so shown with nine significant digits.
        for (const SwitcherGauges& g : switchers)
            f.Sample(
                Of(g.name),
                g.heldUntil
                    ? double(std::chrono::duration_cast<std::chrono::seconds>(g.heldUntil->time_since_epoch()).count())
                    : 0);
    }
    // A family of the wear of each switcher with a recognised chip (and,
    // for the busiest page's, one whose ledger has seen an erase).
    const auto each = [&](const char* name, const char* type, const char* help, bool busiest,
                          const std::function<void(Family&, const std::string&, const WearFigures&)>& sample) {
        // Pointers into `switchers`, which stays unchanged for the whole call. The filter also
        // guarantees that g->wear is set where it is dereferenced below.
        std::vector<const SwitcherGauges*> with;
        for (const SwitcherGauges& g : switchers)
            if (g.wear && (!busiest || g.wear->busiestPage >= 0))
                with.push_back(&g);
        // Decided before the Family is made, so that no head stands without samples.
        if (with.empty())
            return;
        Family f(out, name, type, help);
        for (const SwitcherGauges* g : with)
            sample(f, g->name, *g->wear);
    };
    // Names the page in the labels, for instance page="12",sector="B". When another page becomes
    // the busiest, the figures continue under a new series instead of mixing two pages in one.
    const auto page = [](const std::string& name, const WearFigures& w) {
        return Of(name, "page=\"" + std::to_string(w.busiestPage) + "\",sector=\"" + w.busiestSector + "\"");
    };
    each("panelmark_flash_ledger", "gauge", "1 when the flash's wear ledger was one to trust.", false,
         [](Family& f, const std::string& n, const WearFigures& w) { f.Sample(Of(n), w.ledger ? 1 : 0); });
    each("panelmark_flash_disturb_limit", "gauge",
         "Operations of a sector within which each of its pages must be rewritten.", false,
         [](Family& f, const std::string& n, const WearFigures& w) { f.Sample(Of(n), w.disturbLimit); });
    each("panelmark_flash_endurance_erases", "gauge", "Erase cycles a flash page takes.", false,
         [](Family& f, const std::string& n, const WearFigures& w) { f.Sample(Of(n), w.endurance); });
    each("panelmark_flash_refreshes_total", "counter", "Pages rewritten by the chip to keep the disturb limit.", false,
         [](Family& f, const std::string& n, const WearFigures& w) { f.Sample(Of(n), double(w.refreshes)); });
    // One line for each sector in the figures, told apart by the label "sector"; the next two
    // families follow the same pattern.
    each("panelmark_flash_sector_operations_total", "counter",
         "Page erase and program operations in each sector written in.", false,
         [](Family& f, const std::string& n, const WearFigures& w) {
             for (const SectorWearFigures& s : w.sectors)
                 f.Sample(Of(n, "sector=\"" + s.name + "\""), double(s.operations));
         });
    each("panelmark_flash_sector_oldest_page_operations", "gauge",
         "The most operations of its sector a page has had since it was last rewritten.", false,
         [](Family& f, const std::string& n, const WearFigures& w) {
             for (const SectorWearFigures& s : w.sectors)
                 f.Sample(Of(n, "sector=\"" + s.name + "\""), double(s.oldestPage));
         });
    each("panelmark_flash_sector_unknown_pages", "gauge",
         "Pages of each sector whose history is unknown, not yet refreshed.", false,
         [](Family& f, const std::string& n, const WearFigures& w) {
             for (const SectorWearFigures& s : w.sectors)
                 f.Sample(Of(n, "sector=\"" + s.name + "\""), double(s.unknownPages));
         });
    each("panelmark_flash_ledger_counted_hours", "gauge",
         "Hours the wear ledger has counted; the busiest page's life is projected from 24 on.", false,
         [](Family& f, const std::string& n, const WearFigures& w) { f.Sample(Of(n), w.countedHours); });
    // From here on `busiest` is true, so a switcher whose busiestPage is negative is left out and
    // page() never prints a negative number.
    each("panelmark_flash_busiest_page_erases", "gauge", "Erase cycles of the page erased most.", true,
         [&](Family& f, const std::string& n, const WearFigures& w) { f.Sample(page(n, w), double(w.busiestErases)); });
    each("panelmark_flash_busiest_page_recent_erases", "gauge",
         "Erase cycles of that page in the last 24 hours (fewer hours for a young ledger).", true,
         [&](Family& f, const std::string& n, const WearFigures& w) { f.Sample(page(n, w), double(w.recentErases)); });
    each("panelmark_flash_busiest_page_erases_per_hour", "gauge",
         "Those erase cycles per hour of the hours they cover.", true,
         [&](Family& f, const std::string& n, const WearFigures& w) { f.Sample(page(n, w), w.erasesPerHour); });
    // Looked up beforehand because `each` filters on the busiest page only and would write the
    // head even if no switcher had a lifeYears to show.
    bool projected = false; // not before a ledger has counted a day
    for (const SwitcherGauges& g : switchers)
        projected = projected || (g.wear && g.wear->busiestPage >= 0 && g.wear->lifeYears);
    if (projected)
        each("panelmark_flash_busiest_page_life_years", "gauge",
             "Years until that page reaches its endurance, at the rate of the last 24 hours.", true,
             [&](Family& f, const std::string& n, const WearFigures& w) {
                 // Another switcher may be the one with a projection, so each still has to be
                 // checked on its own.
                 if (w.lifeYears)
                     f.Sample(page(n, w), *w.lifeYears);
             });
    // Labelled by the device alone, although it concerns the busiest page: the series then stays
    // the same when that page changes.
    each("panelmark_flash_endurance_warning_percent", "gauge",
         "The share of its endurance the busiest page has passed: 0, 50 or 80.", true,
         [](Family& f, const std::string& n, const WearFigures& w) { f.Sample(Of(n), w.warningPercent); });
}

std::string Metrics::Render(const MetricsGauges& gauges) const
{
    // Held until the text is finished, because countsOf hands out references into counts_ that a
    // concurrent count could otherwise change while they are read.
    std::lock_guard lock(mutex_);
    std::string out;
    // Every switcher asked about now, and any counted before (one removed).
    std::vector<std::string> names;
    // The switchers of the gauges come first in their given order, then those found only in the
    // counts. Leaving out the latter would make their counters vanish from the output.
    for (const SwitcherGauges& g : gauges.switchers)
        names.push_back(g.name);
    for (const auto& [name, counts] : counts_)
        if (std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    // By reference: a copy would leave the references taken into it dangling.
    const auto countsOf = [&](const std::string& name) -> const Counts& {
        // A switcher nothing has been counted for yet reads this shared empty entry and so shows
        // zeros. The lookup uses find because operator[] would insert, which a const method may
        // not do.
        static const Counts none;
        const auto found = counts_.find(name);
        return found == counts_.end() ? none : found->second;
    };
    {
        Family f(out, "panelmark_writes_total", "counter", "Writes of the labels to the device, by mode and outcome.");
        for (const std::string& name : names)
            for (WriteMode mode : Modes)
                for (int ok = 1; ok >= 0; --ok)
                    f.Sample(Of(name, std::string("mode=\"") + WriteModeName(mode) + "\",outcome=\"" +
                                          (ok ? "ok" : "failed") + "\""),
                             double(countsOf(name).writes[size_t(mode)].outcomes[size_t(ok)]));
    }
    {
        Family f(out, "panelmark_write_duration_seconds", "histogram", "How long writes took, by mode.");
        for (const std::string& name : names)
            for (WriteMode mode : Modes) {
                // Stays valid through the lines below thanks to the reference returned by countsOf
                // and the lock.
                const Writes& w = countsOf(name).writes[size_t(mode)];
                const std::string m = Of(name, std::string("mode=\"") + WriteModeName(mode) + "\"");
                // Printed as stored, since CountWrite already counted each write in every bucket
                // it fits.
                for (size_t i = 0; i < DurationBuckets.size(); ++i)
                    f.Sample(m + ",le=\"" + Number(DurationBuckets[i]) + "\"", double(w.buckets[i]), "_bucket");
                // The histogram format wants the +Inf bucket to equal _count, so both come from
                // the same number.
                f.Sample(m + ",le=\"+Inf\"", double(w.count), "_bucket");
                f.Sample(m, w.seconds, "_sum");
                f.Sample(m, double(w.count), "_count");
            }
    }
    {
        Family f(out, "panelmark_pages_programmed_total", "counter", "Flash pages programmed by writes.");
        for (const std::string& name : names)
            f.Sample(Of(name), double(countsOf(name).pagesProgrammed));
    }
    {
        Family f(out, "panelmark_label_edits_total", "counter", "Labels changed, by who changed them.");
        // Edits by the Editor origin are counted by CountEdits like the others, but get no line
        // here.
        for (const std::string& name : names)
            for (size_t i = 0; i < EditOriginCount; ++i)
                if (EditOrigin(i) != EditOrigin::Editor)
                    f.Sample(Of(name, std::string("origin=\"") + OriginName(EditOrigin(i)) + "\""),
                             double(countsOf(name).edits[i]));
    }
    {
        Family connected(out, "panelmark_device_connected", "gauge", "1 while a recognised flash chip answers.");
        // Gauges and link counters come only from the switchers handed in; one that is gone keeps
        // just its own counted totals above.
        for (const SwitcherGauges& g : gauges.switchers)
            connected.Sample(Of(g.name), g.connected ? 1 : 0);
    }
    {
        Family busy(out, "panelmark_device_busy", "gauge", "1 while a write or read runs.");
        for (const SwitcherGauges& g : gauges.switchers)
            busy.Sample(Of(g.name), g.busy ? 1 : 0);
    }
    using LinkCount = uint64_t ExchangeCounters::*;
    // Pairs the middle of each metric's name with the counter it shows. A new link counter needs
    // one more row here and nothing else.
    const std::pair<const char*, LinkCount> link[] = {
        {"recovered_writes", &ExchangeCounters::recoveredWrites},
        {"write_failures", &ExchangeCounters::writeFailures},
        {"read_failures", &ExchangeCounters::readFailures},
        {"stale_datagrams", &ExchangeCounters::staleDatagrams},
        {"resent_reads", &ExchangeCounters::resentReads},
        {"restarted_reads", &ExchangeCounters::restartedReads},
    };
    for (const auto& [name, member] : link) {
        // For example, "resent_reads" becomes panelmark_link_resent_reads_total. The Family copies
        // the name, so the pointer is needed only during construction.
        const std::string metric = std::string("panelmark_link_") + name + "_total";
        Family f(out, metric.c_str(), "counter", "Exchanges of the device link, as the link counts them.");
        for (const SwitcherGauges& g : gauges.switchers)
            f.Sample(Of(g.name), double(g.link.*member));
    }
    RenderWear(out, gauges.switchers);
    // Without TSL counters these families are absent rather than zero, which tells "not in use"
    // from "nothing received".
    if (gauges.tsl) {
        const TslCounters& t = *gauges.tsl;
        // A temporary Family for a single value: its constructor writes the head and the chained
        // call the one line, here without labels.
        Family(out, "panelmark_tsl_datagrams_total", "counter", "TSL UDP datagrams received.")
            .Sample("", double(t.datagrams));
        Family(out, "panelmark_tsl_messages_total", "counter", "TSL display messages with a text received.")
            .Sample("", double(t.messages));
        Family(out, "panelmark_tsl_unmapped_total", "counter",
               "TSL display messages for a display that feeds no label.")
            .Sample("", double(t.unmapped));
        // Repeats are handed in beside the TSL counters rather than within them.
        Family(out, "panelmark_tsl_repeats_total", "counter",
               "TSL texts that repeated the last one and changed nothing.")
            .Sample("", double(gauges.tslRepeats));
        // This Family stays in scope until the block ends, but its samples must all be written
        // before the connections family below starts, or they would land under the wrong head.
        Family f(out, "panelmark_tsl_dropped_total", "counter",
                 "TSL packets, messages and senders dropped, by reason.");
        for (size_t i = 0; i < TslDropKinds; ++i)
            f.Sample(std::string("reason=\"") + TslDropName(TslDrop(i)) + "\"", double(t.dropped[i]));
        // As with the inputs, drops and refusals fill one family and rely on their names being
        // distinct.
        for (size_t i = 0; i < TslRefusalKinds; ++i)
            f.Sample(std::string("reason=\"") + TslRefusalName(TslRefusal(i)) + "\"", double(t.refused[i]));
        Family(out, "panelmark_tsl_connections", "gauge", "Open TSL TCP connections.")
            .Sample("", double(t.connectionsOpen));
    }
    // These two leave out their families themselves when their lists are empty, so no check is
    // needed here.
    RenderTslInputs(out, gauges.tslInputs);
    RenderRouters(out, gauges.routers);
    Family(out, "panelmark_event_streams", "gauge", "Open Server-Sent Events streams.")
        .Sample("", double(gauges.eventStreams));
    // The size also decides whether the row counter is shown: without a size both are left out.
    if (gauges.databaseBytes) {
        Family(out, "panelmark_database_bytes", "gauge", "Bytes of the database and its write-ahead log on disk.")
            .Sample("", double(*gauges.databaseBytes));
        Family(out, "panelmark_database_rows_changed_total", "counter",
               "Rows of the database inserted, changed or deleted since the server started.")
            .Sample("", double(gauges.databaseRowsChanged));
    }
    const ConnectionCounters& h = gauges.http;
    Family(out, "panelmark_http_connections", "gauge", "Open HTTP connections.").Sample("", double(h.open));
    Family(out, "panelmark_http_connections_waiting", "gauge",
           "Open HTTP connections waiting for their first or next request.")
        .Sample("", double(h.waiting));
    Family(out, "panelmark_http_connections_accepted_total", "counter", "HTTP connections accepted.")
        .Sample("", double(h.accepted));
    {
        // Connections turned away on arrival, kept apart from those in the next family, which were
        // accepted and later closed by the server.
        Family f(out, "panelmark_http_connections_refused_total", "counter",
                 "HTTP connections refused at once, by reason.");
        f.Sample("reason=\"address\"", double(h.refusedPerAddress));
        f.Sample("reason=\"full\"", double(h.refusedFull));
    }
    {
        Family f(out, "panelmark_http_connections_closed_total", "counter",
                 "HTTP connections the server closed before their client did, by reason.");
        f.Sample("reason=\"evicted\"", double(h.evicted));
        f.Sample("reason=\"head-timeout\"", double(h.headTimeouts));
        f.Sample("reason=\"idle\"", double(h.idleTimeouts));
        f.Sample("reason=\"refused-head\"", double(h.refusedHeads));
    }
    return out;
}
