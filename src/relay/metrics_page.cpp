// The relay's metrics page: every counter and gauge of relayFigures under
// its Prometheus name, and the names of the refusal reasons.
#include "relay/metrics.h"
#include "relay/metrics_text.h"
#include "util/assert.h"

namespace vq::relay {

// Turns the relay's live counts into the text a Prometheus server scrapes. The read method copies
// the live counters into a plain relayCounters; metricsPage takes figures that hold such a copy
// and writes them family by family through a metricsText; refusalReason supplies the label value
// of each refusal sample. A sample goes under the family started last, so in metricsPage a family
// call has to come before its samples.
std::string_view refusalReason(refusal r) {
    switch (r) {
        case refusal::badHeader:
            return "bad_header";
        case refusal::badEncryption:
            return "bad_encryption";
        case refusal::plainRefused:
            return "plain_refused";
        case refusal::unknownRole:
            return "unknown_role";
        case refusal::channelNameTooLong:
            return "channel_name_too_long";
        case refusal::passwordTooLong:
            return "password_too_long";
        case refusal::wrongPassword:
            return "wrong_password";
        case refusal::tooManyGuesses:
            return "too_many_guesses";
        case refusal::tooManyChannels:
            return "too_many_channels";
        case refusal::tooManyGames:
            return "too_many_games";
        case refusal::unknownGame:
            return "unknown_game";
        case refusal::gameFull:
            return "game_full";
        case refusal::tooManyUnheaded:
            return "too_many_unheaded";
        case refusal::noThread:
            return "no_thread";
        case refusal::tooManyConnections:
            return "too_many_connections";
        case refusal::tooManySilentHosts:
            return "too_many_silent_hosts";
        case refusal::listLineShare:
            return "list_line_share";
        case refusal::tooManyOnThreads:
            return "too_many_on_threads";
    }
    // Reached by a value that has no case above. The refusals loop in metricsPage casts each index
    // below refusalCount to a refusal, so a new enumerator without a case here ends at this
    // assertion as soon as a page is built.
    VQ_ASSERT(false, "every refusal has a reason");
}

// Each counter is loaded on its own with relaxed order, so the copy is not a picture of one
// instant: counts that change together may differ by an event still under way. A counter added to
// the stats must be copied here too, or its live value does not reach the page.
relayCounters relayStats::read() const {
    const auto get = [](const counter& c) { return c.load(std::memory_order_relaxed); };
    relayCounters c;
    c.accepted = get(accepted);
    c.listsPublished = get(listsPublished);
    c.listOffersDropped = get(listOffersDropped);
    c.joins = get(joins);
    c.bytesToHost = get(bytesToHost);
    c.bytesToPlayer = get(bytesToPlayer);
    c.headerTimeouts = get(headerTimeouts);
    // The index is the refusal's numeric value, the same one metricsPage casts back to find the
    // reason.
    for (size_t i = 0; i < refusalCount; i++) c.refused[i] = get(refused[i]);
    return c;
}

std::string metricsPage(const relayFigures& f) {
    metricsText m;
    // With the name velloquin_relay_games and the value 2 this writes the HELP and TYPE lines,
    // then "velloquin_relay_games 2".
    const auto one = [&](std::string_view name, metricType type, std::string_view help,
                         uint64_t v) {
        m.family(name, type, help);
        m.sample(v);
    };
    const auto gauge = [&](std::string_view name, std::string_view help, uint64_t v) {
        one(name, metricType::gauge, help, v);
    };
    const auto counter = [&](std::string_view name, std::string_view help, uint64_t v) {
        one(name, metricType::counter, help, v);
    };
    const relayCounters& c = f.counted;

    gauge("velloquin_relay_channels",
          "Channels the relay knows: in use, or remembered with their password.", f.channels);
    gauge("velloquin_relay_games", "Host connections registered in a channel.", f.games);
    gauge("velloquin_relay_watchers", "Watch connections following a channel's list.", f.watchers);
    gauge("velloquin_relay_connections_awaiting_header",
          "Connections that have not sent their header line yet.", f.unheaded);
    gauge("velloquin_relay_open_joins", "Data connections joined to a hosted game now.",
          f.openJoins);
    // The three process figures are optional. One without a value leaves out its whole family,
    // since a 0 would read as a measurement.
    if (f.threads) gauge("velloquin_relay_threads", "Threads of the relay's process.", *f.threads);
    if (f.descriptors)
        gauge("velloquin_relay_open_fds",
              "Open file descriptors of the relay's process (on Windows: its handles).",
              *f.descriptors);
    if (f.descriptorLimit)
        gauge("velloquin_relay_max_fds", "The limit on open file descriptors in force.",
              *f.descriptorLimit);

    counter("velloquin_relay_connections_accepted_total",
            "Connections accepted from the relay's listener.", c.accepted);
    counter("velloquin_relay_lists_published_total",
            "Channel lists published to a channel's watchers.", c.listsPublished);
    counter("velloquin_relay_list_offers_dropped_total",
            "Lists not taken by a slow watcher whose queue was full.", c.listOffersDropped);
    counter("velloquin_relay_joins_total", "Data connections joined to a hosted game.", c.joins);
    // Both directions are samples of one family, so it is started once by hand; calling counter
    // twice with this name would trip metricsText's assertion against repeated families.
    m.family("velloquin_relay_data_bytes_total", metricType::counter,
             "Game bytes relayed between joined players and their hosts, by direction.");
    m.sample(c.bytesToHost, {{"direction", "player_to_host"}});
    m.sample(c.bytesToPlayer, {{"direction", "host_to_player"}});
    m.family("velloquin_relay_refusals_total", metricType::counter,
             "Connections refused, closed before they were served, or closed to make room "
             "for another source's, by reason.");
    // Reasons with a count of 0 are written too, so each series exists before its first refusal.
    for (size_t i = 0; i < refusalCount; i++)
        m.sample(c.refused[i], {{"reason", refusalReason(static_cast<refusal>(i))}});
    counter("velloquin_relay_header_timeouts_total",
            "Connections closed because their header line did not come in time.", c.headerTimeouts);
    return m.text();
}

}  // namespace vq::relay
