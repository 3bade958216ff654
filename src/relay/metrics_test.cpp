// The metrics page: the text format, the HTTP server's answers and bounds,
// and the relay's figures as a real Prometheus client reads them.
#include "relay/metrics.h"

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "relay/metrics_text.h"
#include "relay/relaytest.h"

namespace vq::relay {
namespace {

using namespace relaytest;

// Tests the metrics page in layers: first the text writer alone, then the HTTP server with a fixed
// page, then the relay's counts, and last the whole path from live connections to a page parsed by
// an outside client. The HTTP tests go through TestServer and exchange, which sends one request
// and reads until the server closes. The relay tests poll the figures until they settle, because
// the relay counts on its own threads, and then compare exact numbers.
TEST(MetricsText, FamiliesWithEscapedHelpAndLabels) {
    metricsText m;
    m.family("vq_open", metricType::gauge, "Open now.");
    m.sample(3);
    // The help holds one backslash and a real line feed. Both must come out as two characters
    // each, which keeps the HELP text on a single line.
    m.family("vq_seen_total", metricType::counter, "A \\ in help, and\na second line.");
    m.sample(0, {{"reason", "plain"}});
    // The value is the largest uint64_t, 2 to the 64th less 1, so a detour through a double or a
    // signed type would show in the digits. The label b checks that an empty value is still
    // written.
    m.sample(18446744073709551615u, {{"reason", "a \"quoted\" \\ and\nline"}, {"b", ""}});
    EXPECT_EQ(m.text(),
              "# HELP vq_open Open now.\n"
              "# TYPE vq_open gauge\n"
              "vq_open 3\n"
              "# HELP vq_seen_total A \\\\ in help, and\\na second line.\n"
              "# TYPE vq_seen_total counter\n"
              "vq_seen_total{reason=\"plain\"} 0\n"
              "vq_seen_total{reason=\"a \\\"quoted\\\" \\\\ and\\nline\",b=\"\"} "
              "18446744073709551615\n");
}

// One HTTP exchange over a raw connection: what the server wrote until it
// closed.
std::string exchange(const std::string& addr, std::string_view request) {
    auto c = net::dialTcp(addr, 5s);
    EXPECT_TRUE(c) << c.error().msg;
    // EXPECT_TRUE carries on after a failure, and the ASSERT macros cannot be used in a function
    // that returns a value, so this return is what keeps a failed dial from being dereferenced.
    if (!c) return "";
    // An empty request stands for a client that connects and says nothing.
    if (!request.empty()) {
        EXPECT_TRUE((*c)->write(request));
    }
    const Drained d = drain(**c);
    EXPECT_TRUE(d.ended);
    return d.bytes;
}

// Without a line end, find gives npos and substr returns the whole reply, so an unanswered
// exchange yields an empty string here.
std::string statusLine(const std::string& reply) {
    return reply.substr(0, reply.find("\r\n"));
}

// A metrics server on a loopback port that the system picks (port 0), so tests do not collide;
// addr tells the real one. Its page is a fixed line, which lets a test compare whole replies.
struct TestServer {
    explicit TestServer(metricsSettings s = {}) {
        auto ln = net::listenTcp("127.0.0.1:0");
        EXPECT_TRUE(ln);
        auto m = metricsServer::start(
            *ln, [] { return std::string("vq_up 1\n"); }, std::move(s));
        EXPECT_TRUE(m);
        server = std::move(*m);
    }
    std::string addr() const { return server->addr(); }
    std::unique_ptr<metricsServer> server;
};

TEST(MetricsServer, AnswersOnlyGetMetrics) {
    TestServer ts;
    // The body "vq_up 1" with its line feed is 8 bytes, hence the Content-Length.
    const std::string page =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
        "Content-Length: 8\r\nConnection: close\r\n\r\nvq_up 1\n";
    struct Case {
        const char* name;
        std::string request;
        std::string status;  // the whole reply when it is the page
    };
    // The rows fix how the request line is judged. A query does not count as part of the path, the
    // method is case-sensitive, so "get" is a 405, and a line that does not have exactly three
    // parts is a 400: one part in "not http", two in "no version", four in "too many parts".
    const Case cases[] = {
        {"get", "GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n", page},
        {"with a query", "GET /metrics?name[]=x HTTP/1.0\r\n\r\n", page},
        {"bare line feeds", "GET /metrics HTTP/1.1\nHost: x\n\n", page},
        {"another path", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"a path below", "GET /metrics/x HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"absolute form", "GET http://x/metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"post", "POST /metrics HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
         "HTTP/1.1 405 Method Not Allowed"},
        {"head", "HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
        {"lower case", "get /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
        {"no version", "GET /metrics\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"not http", "SSH-2.0-OpenSSH\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"too many parts", "GET /metrics HTTP/1.1 x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        const std::string reply = exchange(ts.addr(), tc.request);
        // For a 200 the status field holds the whole reply and is compared byte for byte; other
        // rows give only the status line.
        if (tc.status.starts_with("HTTP/1.1 200")) {
            EXPECT_EQ(reply, tc.status);
        } else {
            EXPECT_EQ(statusLine(reply), tc.status);
            EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
            // A refused request must not carry the page along in its body.
            EXPECT_EQ(reply.find("vq_up"), std::string::npos) << reply;
        }
    }
    // HTTP asks a 405 reply to name the methods that are allowed.
    EXPECT_NE(exchange(ts.addr(), "PUT /metrics HTTP/1.1\r\n\r\n").find("\r\nAllow: GET\r\n"),
              std::string::npos);
}

TEST(MetricsServer, BoundsRequestsAndConnections) {
    metricsSettings s;
    s.maxRequest = 1024;
    s.maxConns = 2;
    s.readLimit = 500ms;
    TestServer ts(s);

    // The request line and headers may take the whole bound, not a byte more.
    const std::string head = "GET /metrics HTTP/1.1\r\nX: ";
    // The 4 is the closing pair of line ends. The head is 26 bytes, so 994 letters make 26 + 994 +
    // 4 = 1024.
    const std::string fits = head + std::string(1024 - head.size() - 4, 'a') + "\r\n\r\n";
    ASSERT_EQ(fits.size(), 1024u);
    EXPECT_EQ(statusLine(exchange(ts.addr(), fits)), "HTTP/1.1 200 OK");
    // Taking off 3 instead of 4 gives 995 letters and 1025 bytes, one past the bound.
    const std::string over = head + std::string(1024 - head.size() - 3, 'a') + "\r\n\r\n";
    EXPECT_EQ(statusLine(exchange(ts.addr(), over)),
              "HTTP/1.1 431 Request Header Fields Too Large");
    // These bytes hold no line end at all, so the bound has to apply before a request is complete,
    // and the answer must still reach a client that sent far more than the bound.
    EXPECT_EQ(statusLine(exchange(ts.addr(), std::string(64 * 1024, 'a'))),
              "HTTP/1.1 431 Request Header Fields Too Large");

    // Silent and half-sent requests end at the read limit, unanswered.
    for (const char* sent : {"", "GET /metrics HTTP/1.1\r\n"}) {
        SCOPED_TRACE(sent);
        const auto start = net::Clock::now();
        EXPECT_EQ(exchange(ts.addr(), sent), "");
        // Shows that the close came from the 500 ms read limit and not at once; the floor is 100
        // ms lower to leave room for timing.
        EXPECT_GE(net::Clock::now() - start, 400ms);
    }

    // Two silent connections take every place; a scraper that comes then is
    // answered, and the oldest is closed to make room.
    auto first = net::dialTcp(ts.addr(), 5s);
    ASSERT_TRUE(first);
    // Accepted in order: the first is taken before the second comes.
    std::this_thread::sleep_for(50ms);
    auto second = net::dialTcp(ts.addr(), 5s);
    ASSERT_TRUE(second);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(statusLine(exchange(ts.addr(), "GET /metrics HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK");
    // The two sleeps and this wait add up to about 400 ms since the first dial, less than the read
    // limit of 500 ms. An end seen here therefore comes from making room, not from the limit.
    const Drained oldest = drain(**first, 300ms);
    EXPECT_TRUE(oldest.ended);
    EXPECT_EQ(oldest.bytes, "");
    // Only the oldest gives way: the second is still open, and its own read limit has not run out
    // yet.
    EXPECT_FALSE(drain(**second, 100ms).ended);
}

// Each refusal counts under its reason, a header that never comes as a
// timeout, and a connection before its header that makes room for a
// newcomer as too_many_unheaded.
TEST(RelayFigures, CountRefusalsByReason) {
    // Each bound is set so that one step passes it: "ninechars" is 9 characters against 8, the
    // list line has room for one record, a game takes one join, and a source has one wrong guess
    // before it counts as guessing too fast.
    relaySettings s = testSettings();
    s.maxChannelName = 8;
    s.maxPassword = 8;
    s.maxListLine = listLineBound(1, s.maxRecord);
    s.maxJoins = 1;
    s.guessBurst = 1;
    TestRelay tr(s);
    Host h(tr, "c");
    h.announce(game("One"));
    // The join below names g1, so the game must be registered first.
    ASSERT_TRUE(testing::eventually([&] { return tr->listedForTest("c") == 1; }));
    net::ConnPtr joined = dial(tr, "data", "c", "", "g1");
    ASSERT_TRUE(joined->write(std::string_view("x")));
    // Once the host has the player's stream, the join holds the game's only place, which the "game
    // full" case needs.
    ASSERT_TRUE(h.nextPlayer());

    // Waiting for the relay's close makes the refusals happen one after another. The order matters
    // for the two password cases: "pw" uses up the single guess, so "pw2" is refused for its rate.
    const auto refusedBy = [&](const char* name, net::ConnPtr c) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(drain(*c).ended);
    };
    refusedBy("bad header", dialRaw(tr, "{\"role\":1}\n"));
    // Roles are compared exactly, so capitals make an unknown one. The channel and password are
    // checked before the role, and both must pass for this reason to be counted.
    refusedBy("unknown role", dial(tr, "HOST", "c"));
    refusedBy("name too long", dial(tr, "watch", "ninechars"));
    refusedBy("password too long", dial(tr, "watch", "c", "ninechars"));
    refusedBy("wrong password", dial(tr, "watch", "c", "pw"));
    refusedBy("guessing too fast", dial(tr, "watch", "c", "pw2"));
    // This host announces nothing: dispatch checks the channel's room before a host's session
    // starts.
    refusedBy("no room for a game", dial(tr, "host", "c"));
    refusedBy("unknown game", dial(tr, "data", "c", "", "g7"));
    refusedBy("game full", dial(tr, "data", "c", "", "g1"));

    // The whole array is compared, so a refusal counted twice or under another reason fails, and
    // the reasons not listed must stay at 0.
    std::array<uint64_t, refusalCount> want{};
    for (refusal r : {refusal::badHeader, refusal::unknownRole, refusal::channelNameTooLong,
                      refusal::passwordTooLong, refusal::wrongPassword, refusal::tooManyGuesses,
                      refusal::tooManyGames, refusal::unknownGame, refusal::gameFull})
        want[static_cast<size_t>(r)] = 1;
    EXPECT_TRUE(testing::eventually([&] { return tr->figures().counted.refused == want; }));
    // The host, the join and the nine refused connections: 1 + 1 + 9 = 11.
    EXPECT_EQ(tr->figures().counted.accepted, 11u);

    // Two connections without a header from one source at its bound of 2:
    // a third makes the oldest give way; the others time out.
    relaySettings bounded = testSettings();
    bounded.maxUnheadedPerSource = 2;
    bounded.headerWait = 1s;
    TestRelay br(bounded);
    auto oldest = net::dialTcp(br.addr(), 5s);
    ASSERT_TRUE(oldest);
    // The first connection must be counted before the next is dialled, or it might not be the
    // oldest.
    ASSERT_TRUE(testing::eventually([&] { return br->figures().unheaded == 1; }));
    std::vector<net::ConnPtr> silent;
    // The first pass fills the bound of 2. The second brings a third connection, and the count
    // stays at 2 because the oldest leaves; the drain below waits for that close.
    for (int i = 0; i < 2; i++) {
        silent.push_back(*net::dialTcp(br.addr(), 5s));
        ASSERT_TRUE(testing::eventually([&] { return br->figures().unheaded == 2; }));
    }
    EXPECT_TRUE(drain(**oldest).ended);
    // Exactly 2, not 3: the connection that gave way counts as a refusal and not as a timeout as
    // well.
    EXPECT_TRUE(testing::eventually([&] { return br->figures().counted.headerTimeouts == 2; }));
    const relayFigures f = br->figures();
    std::array<uint64_t, refusalCount> made{};
    made[static_cast<size_t>(refusal::tooManyUnheaded)] = 1;
    EXPECT_EQ(f.counted.refused, made);
    EXPECT_EQ(f.counted.accepted, 3u);
    EXPECT_EQ(f.unheaded, 0u);
}

// The relay's metrics page read by the Python Prometheus client: every
// family parses with its type, and the figures are what the test connected.
TEST(RelayMetrics, PageReadByThePrometheusClient) {
    // Distinctive strings, because the end of the test searches the page for them.
    const std::string chan = "secret-chan-name", pass = "hunter2-secret-pw";
    TestRelay tr;
    // 2 games, 3 watchers, 2 joins (1 byte up and 2 down each), 2
    // connections before their header, and one watcher refused for a wrong
    // password: 10 connections.
    // Each record is listed before anyone watches, so no list goes out.
    Host h1(tr, chan, pass);
    h1.announce(game("Secret Game Name"));
    ASSERT_TRUE(testing::eventually([&] { return tr->listedForTest(chan) == 1; }));  // g1
    Host h2(tr, chan, pass);
    h2.announce(game("Other Secret Game"));
    // Listing one game before the next is announced makes h1's game g1 and h2's g2, which the
    // joins below rely on.
    ASSERT_TRUE(testing::eventually([&] { return tr->listedForTest(chan) == 2; }));
    std::vector<std::unique_ptr<Watcher>> watchers;
    for (int i = 0; i < 3; i++) {
        watchers.push_back(std::make_unique<Watcher>(tr, chan, pass));
        // A new watcher is first sent the current list. Reading it here means the next one read is
        // the published change, and this first list does not count as published.
        ASSERT_TRUE(watchers.back()->next());
    }
    // One list published to the three.
    h1.announce(game("Secret Game Name", 2));
    for (auto& w : watchers) ASSERT_TRUE(w->next());
    // Keeps both ends of each join open, so that the open joins gauge still reads 2 when the page
    // is fetched.
    std::vector<std::pair<net::ConnPtr, net::ConnPtr>> joins;
    for (const char* id : {"g1", "g2"}) {
        Host& h = std::string(id) == "g1" ? h1 : h2;
        net::ConnPtr player = dial(tr, "data", chan, pass, id);
        ASSERT_TRUE(player->write(std::string_view("x")));
        net::ConnPtr st = h.nextPlayer();
        ASSERT_TRUE(st);
        EXPECT_EQ(toString(testing::readN(*st, 1)), "x");
        ASSERT_TRUE(st->write(std::string_view("ok")));
        EXPECT_EQ(toString(testing::readN(*player, 2)), "ok");
        joins.emplace_back(player, st);
    }
    // Held in variables to the end of the test, so they stay open and count as awaiting their
    // header.
    auto silent1 = net::dialTcp(tr.addr(), 5s), silent2 = net::dialTcp(tr.addr(), 5s);
    ASSERT_TRUE(silent1 && silent2);
    net::ConnPtr wrong = dial(tr, "watch", chan, "wrong-guess-pw");
    EXPECT_TRUE(drain(*wrong).ended);
    // The client fetches the page once and its figures are compared exactly, so they have to
    // settle first.
    ASSERT_TRUE(testing::eventually([&] {
        const relayFigures f = tr->figures();
        // A byte is counted once its write returned, which may be after
        // the peer read it.
        return f.unheaded == 2 && f.counted.accepted == 10 && f.counted.bytesToHost == 2 &&
               f.counted.bytesToPlayer == 4 &&
               f.counted.refused[static_cast<size_t>(refusal::wrongPassword)] == 1;
    }));

    auto ln = net::listenTcp("127.0.0.1:0");
    ASSERT_TRUE(ln);
    // The callback holds a share of the relay, so the relay lives as long as the server can ask
    // for a page.
    std::shared_ptr<relay> r = tr.r;
    auto ms = metricsServer::start(*ln, [r] { return metricsPage(r->figures()); });
    ASSERT_TRUE(ms);
    const std::string url = "http://" + (*ms)->addr() + "/metrics";
    // The client runs as a process of its own and prints one JSON object with the content type,
    // the families' types and the samples.
    auto p = net::Process::start({"/usr/bin/python3", VQ_METRICS_CLIENT, url});
    ASSERT_TRUE(p) << p.error().msg;
    const auto ex = (*p)->wait(60s);
    ASSERT_EQ(ex.status, 0) << (*p)->err();
    const auto got = nlohmann::json::parse((*p)->out());
    EXPECT_EQ(got["content_type"], "text/plain; version=0.0.4; charset=utf-8");

    // The client names a counter's family without "_total".
    const std::map<std::string, std::string> types = {
        {"velloquin_relay_channels", "gauge"},
        {"velloquin_relay_games", "gauge"},
        {"velloquin_relay_watchers", "gauge"},
        {"velloquin_relay_connections_awaiting_header", "gauge"},
        {"velloquin_relay_open_joins", "gauge"},
        {"velloquin_relay_threads", "gauge"},
        {"velloquin_relay_open_fds", "gauge"},
        {"velloquin_relay_max_fds", "gauge"},
        {"velloquin_relay_connections_accepted", "counter"},
        {"velloquin_relay_lists_published", "counter"},
        {"velloquin_relay_list_offers_dropped", "counter"},
        {"velloquin_relay_joins", "counter"},
        {"velloquin_relay_data_bytes", "counter"},
        {"velloquin_relay_refusals", "counter"},
        {"velloquin_relay_header_timeouts", "counter"},
    };
    // Comparing whole maps catches an extra family as well as a missing one. The three optional
    // process gauges are in the list, so they must have values where this test runs.
    const auto gotTypes = got["types"].get<std::map<std::string, std::string>>();
    EXPECT_EQ(gotTypes, types);

    const auto samples = got["samples"].get<std::map<std::string, double>>();
    // Keys are the sample's name with its labels in braces, without quotes. A missing key fails
    // here and gives -1, which no unsigned figure can equal.
    const auto value = [&](const std::string& key) {
        auto it = samples.find(key);
        EXPECT_NE(it, samples.end()) << key;
        return it == samples.end() ? -1.0 : it->second;
    };
    EXPECT_EQ(value("velloquin_relay_channels"), 1);
    EXPECT_EQ(value("velloquin_relay_games"), 2);
    EXPECT_EQ(value("velloquin_relay_watchers"), 3);
    EXPECT_EQ(value("velloquin_relay_connections_awaiting_header"), 2);
    EXPECT_EQ(value("velloquin_relay_open_joins"), 2);
    EXPECT_EQ(value("velloquin_relay_connections_accepted_total"), 10);
    EXPECT_EQ(value("velloquin_relay_header_timeouts_total"), 0);
    EXPECT_EQ(value("velloquin_relay_lists_published_total"), 1);
    EXPECT_EQ(value("velloquin_relay_list_offers_dropped_total"), 0);
    EXPECT_EQ(value("velloquin_relay_joins_total"), 2);
    EXPECT_EQ(value("velloquin_relay_data_bytes_total{direction=player_to_host}"), 2);
    EXPECT_EQ(value("velloquin_relay_data_bytes_total{direction=host_to_player}"), 4);
    // The relay's own threads: the test's, the loop, hosts' and joins'.
    EXPECT_GE(value("velloquin_relay_threads"), 10);
    // Both ends of each connection are in this process: the nine still open (2 hosts, 3 watchers,
    // 2 joins, 2 silent) take 18 descriptors, and the two listeners make it 20.
    EXPECT_GE(value("velloquin_relay_open_fds"), 20);
    EXPECT_GE(value("velloquin_relay_max_fds"), value("velloquin_relay_open_fds"));
    // Looking up each reason also proves that those with a count of 0 have a sample on the page.
    for (size_t i = 0; i < refusalCount; i++) {
        const auto reason = refusalReason(static_cast<refusal>(i));
        SCOPED_TRACE(std::string(reason));
        EXPECT_EQ(value("velloquin_relay_refusals_total{reason=" + std::string(reason) + "}"),
                  reason == "wrong_password" ? 1 : 0);
    }

    // Nothing names a channel, a game or a password.
    const std::string page = metricsPage(tr->figures());
    // "Secret" with a capital covers both game names, and g1 is an id the relay gave out itself.
    for (const std::string& secret :
         {chan, pass, std::string("wrong-guess-pw"), std::string("Secret"), std::string("g1")}) {
        EXPECT_EQ(page.find(secret), std::string::npos) << secret;
    }
}

}  // namespace
}  // namespace vq::relay
