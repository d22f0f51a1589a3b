// The Linux ohmlog end to end, in the sandbox's private /dev, against simulated meters.
#include "fake_node.h"
#include "log_files.h"
#include "process.h"
#include "pty_pair.h"
#include "sim_meter.h"
#include "test_paths.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

namespace {

Launch ohmlog_launch(const std::vector<std::string>& arguments)
{
    Launch launch;
    launch.argv = {OHM_NATIVE_BIN "/ohmlog"};
    launch.argv.insert(launch.argv.end(), arguments.begin(), arguments.end());
    launch.timeout_ms = 30000;
    return launch;
}

ProcessResult run_ohmlog(const std::vector<std::string>& arguments)
{
    return run_process(ohmlog_launch(arguments));
}

std::vector<std::string> csv_lines(const std::string& csv)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = csv.find("\r\n", start)) != std::string::npos; start = end + 2) {
        lines.push_back(csv.substr(start, end - start));
    }
    EXPECT_EQ(start, csv.size()) << "every row is complete";
    return lines;
}

// A row from its third field on: the time and the elapsed seconds vary from run to run.
std::string fields_after_time(const std::string& row)
{
    return row.substr(row.find(',', row.find(',') + 1) + 1);
}

double elapsed_of(const std::string& row)
{
    return std::stod(row.substr(row.find(',') + 1));
}

int count_of(const std::string& text, const std::string& part)
{
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

std::vector<std::string> files_in(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

const std::string HEADER = "time,elapsed_s,mode,reading,unit,value,base_unit,status,frame\r\n";
const std::string ROW_AT_10 =
    "2026-12-08T10:00:00.000Z,0.000,DC,1.502,V,1.502,V,ok,DC  1.502   V\r\n";

class OhmlogTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(in_private_dev()) << "the test main moves into tests/rig/sandbox";
        dir_ = make_temp_dir("ohm-log");
    }
    void TearDown() override { remove_tree(dir_); }

    std::string dir_;
};

// A run across modes and prefixes, on COM3 written in lower case; a turned dial gives one
// panel per base unit, and a real SVG renderer draws the plot.
TEST_F(OhmlogTest, ASequenceOfReadingsAcrossModesAndPrefixes)
{
    SimMeter meter({"--reading", "DC -0.842   V", "--reading", "DC  0.5    mV", "--reading",
                    "OH  1.234KOhm", "--reading", "OH   O.L MOhm", "--reading", "    0123     ",
                    "--reading", "CA  47.00  nF"},
                   dir_);
    const FakeNode com3("ttyS2", meter.path());
    const std::string plot = dir_ + "/plot.svg";
    // The line shim records the line's settings; the meter answers only with DTR on, RTS off.
    Launch launch = ohmlog_launch({"-n", "6", "--plot", plot, "com3"});
    launch.environment = {"LD_PRELOAD=" OHM_PRELOAD_FIRST OHM_LINE_SHIM,
                          "OHM_LINE_LOG=" + dir_ + "/line", "OHM_LINE_STATE_DIR=" + dir_};
    const ProcessResult result = run_process(launch);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_NE(
        read_file(dir_ + "/line").find("tcsetattr speed=600 csize=7 cstopb=1 parenb=0 crtscts=0"),
        std::string::npos);
    const std::vector<std::string> rows = csv_lines(result.out);
    ASSERT_EQ(rows.size(), 7u) << result.out;
    EXPECT_EQ(rows[0], "time,elapsed_s,mode,reading,unit,value,base_unit,status,frame");
    const std::vector<std::string> expected = {"DC,-0.842,V,-0.842,V,ok,DC -0.842   V",
                                               "DC,0.5,mV,0.0005,V,ok,DC  0.5    mV",
                                               "OH,1.234,KOhm,1234,Ohm,ok,OH  1.234KOhm",
                                               "OH,O.L,MOhm,,,overload,OH   O.L MOhm",
                                               ",0123,,123,,ok,    0123     ",
                                               "CA,47.00,nF,0.000000047,F,ok,CA  47.00  nF"};
    const std::regex utc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z,\d+\.\d{3},.*)");
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(fields_after_time(rows[i + 1]), expected[i]);
        EXPECT_TRUE(std::regex_match(rows[i + 1], utc)) << rows[i + 1];
    }
    EXPECT_EQ(elapsed_of(rows[1]), 0.0);
    EXPECT_GT(elapsed_of(rows[6]), elapsed_of(rows[5]));
    EXPECT_EQ(meter.received(), "\r\r\r\r\r\r");
    EXPECT_NE(result.err.find("ohmlog: 6 readings in "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("  Ohm: readings 2, ok 1, overload 1, missing 0; min 1.234 kOhm"),
              std::string::npos)
        << result.err;

    const std::string svg = read_file(plot);
    EXPECT_EQ(count_of(svg, "class=\"panel\""), 4) << "V, Ohm, gain and F";
    Launch render;
    render.argv = {"/usr/bin/rsvg-convert", "-o", dir_ + "/plot.png", plot};
    ASSERT_EQ(run_process(render).exit_status, 0);
    Launch measure;
    measure.argv = {"/usr/bin/convert", dir_ + "/plot.png", "-format", "%[fx:standard_deviation]",
                    "info:"};
    EXPECT_GT(std::stod(run_process(measure).out), 0.01) << "the rendered plot is not blank";
}

struct BadLineCase {
    const char* what;
    std::vector<std::string> meter_options;
    std::vector<const char*> rows; // from their third field on, one per request
    std::size_t requests;          // 0: more than the rows, as many as the timing needed
    std::vector<std::string> log_options = {};
    const char* said = nullptr; // once on standard error
};

class OhmlogBadLineTest : public OhmlogTest, public testing::WithParamInterface<BadLineCase> {};

// Every request has its row, whatever came back; the run goes on. A request the meter did not
// hear is repeated, and no row holds the reply to another request: not an extra reply to a
// repeat, not a reply sent twice, not bytes that came before the request.
TEST_P(OhmlogBadLineTest, EachRequestHasItsRow)
{
    SimMeter meter(GetParam().meter_options);
    std::vector<std::string> arguments = {"--count", std::to_string(GetParam().rows.size())};
    arguments.insert(arguments.end(), GetParam().log_options.begin(), GetParam().log_options.end());
    arguments.push_back(meter.path());
    const ProcessResult result = run_ohmlog(arguments);
    EXPECT_EQ(result.exit_status, 0);
    if (GetParam().said != nullptr) {
        EXPECT_EQ(count_of(result.err, GetParam().said), 1) << result.err;
    }
    const std::vector<std::string> rows = csv_lines(result.out);
    ASSERT_EQ(rows.size(), GetParam().rows.size() + 1);
    for (std::size_t i = 0; i < GetParam().rows.size(); ++i) {
        EXPECT_EQ(fields_after_time(rows[i + 1]), GetParam().rows[i]) << i;
    }
    const std::string received = meter.received();
    EXPECT_EQ(received.find_first_not_of('\r'), std::string::npos);
    if (GetParam().requests > 0) {
        EXPECT_EQ(received.size(), GetParam().requests);
    } else {
        EXPECT_GT(received.size(), rows.size() - 1) << "some requests went out again";
    }
}

const char* const OK_ROW = "DC,-0.842,V,-0.842,V,ok,DC -0.842   V";

// The reply to request n, from a meter that numbers them.
const char* const REPLY[] = {"", "DC,0001,V,1,V,ok,DC  0001    V", "DC,0002,V,2,V,ok,DC  0002    V",
                             "DC,0003,V,3,V,ok,DC  0003    V", "DC,0004,V,4,V,ok,DC  0004    V"};

INSTANTIATE_TEST_SUITE_P(
    Lines, OhmlogBadLineTest,
    testing::Values(
        // Asked again once; the next row waits for the line to settle and is not asked.
        BadLineCase{"silent", {"--silent"}, {",,,,,no-reply,", ",,,,,no-reply,"}, 2},
        BadLineCase{"junk",
                    {"--junk", "x,\"\\\\\\x01"},
                    {",,,,,garbled,\"x,\"\"\\\\\\x01DC -0.842   V\"",
                     ",,,,,garbled,\"x,\"\"\\\\\\x01DC -0.842   V\""},
                    2},
        BadLineCase{"cut_short", {"--cut", "6"}, {",,,,,garbled,DC -0.", ",,,,,garbled,DC -0."}, 2},
        // The requests that went unheard, right after a reply, went out again.
        BadLineCase{"not_ready_after_a_reply",
                    {"--not-ready", "50"},
                    {OK_ROW, OK_ROW, OK_ROW, OK_ROW, OK_ROW, OK_ROW},
                    0},
        BadLineCase{"every_second_request_lost", {"--lose-every", "2"}, {OK_ROW, OK_ROW}, 3},
        // Slow from the start: not asked twice before it has shown its pace.
        BadLineCase{"slow_from_the_start",
                    {"--numbered", "--in-turn", "--delay", "400"},
                    {REPLY[1], REPLY[2], REPLY[3]},
                    3},
        // Its copies, dropped reading after reading, are told once.
        BadLineCase{"answering_twice",
                    {"--numbered", "--twice"},
                    {REPLY[1], REPLY[2], REPLY[3], REPLY[4]},
                    4,
                    {},
                    "lines keep coming that answer no request; they are dropped\n"},
        // A meter (or a link) that owes no earlier line and answers before the request could
        // have crossed the line is read.
        BadLineCase{"answering_at_once", {"--delay", "0"}, {OK_ROW, OK_ROW, OK_ROW}, 3},
        // Stray bytes between two readings are no part of the next reply.
        BadLineCase{"stray_bytes_between_readings",
                    {"--stray", "zz", "--stray-after", "100"},
                    {OK_ROW, OK_ROW},
                    2,
                    {"-i", "0.5"}},
        BadLineCase{
            "gone_during_a_reading", {"--vanish-on-request", "2"}, {OK_ROW, ",,,,,port-lost,"}, 2}),
    [](const testing::TestParamInfo<BadLineCase>& case_info) {
        return std::string(case_info.param.what);
    });

// No row holds the reply to another request: ohmlog reads metersim --numbered, whose reply n
// answers request n, and metersim logs when each request came, on the clock of the CSV's times.
// An ok row's request went out no earlier than the row's own time.
struct MeterCase {
    std::vector<std::string> meter_options; // metersim's, --numbered added
    double interval_s = 0.0;                // ohmlog's -i
    int rows = 12;
    bool ends_in_step = false; // the meter ends quick: one of the last rows is read again
    bool every_slot = false;   // no interval passes without its row
};

int uniform(std::mt19937& random, int low, int high)
{
    return std::uniform_int_distribution<int>(low, high)(random);
}

bool chance(std::mt19937& random, int percent)
{
    return uniform(random, 1, 100) <= percent;
}

// Usual replies with late ones among them, some falling back by steps; never rising twice in a
// row, as a reading's request and repeat are answered alike.
std::vector<int> delay_list(std::mt19937& random)
{
    static const int usual_delays[] = {0, 20, 20, 50, 100, 200, 350, 600};
    static const int beyond_bound[] = {1050, 1200, 1300, 1600, 2000, 2300};
    const int usual = usual_delays[uniform(random, 0, 7)];
    const int kind = uniform(random, 1, 100);
    if (kind <= 45) {
        return {kind <= 30 ? usual : beyond_bound[uniform(random, 0, 5)]};
    }
    std::vector<int> delays(static_cast<std::size_t>(uniform(random, 1, 4)), usual);
    for (int late = uniform(random, 1, 3); late > 0; --late) {
        delays.push_back(uniform(random, 0, 2500));
        while (chance(random, 40)) {
            delays.push_back(uniform(random, 0, delays.back()));
        }
        delays.insert(delays.end(), static_cast<std::size_t>(uniform(random, 0, 3)), usual);
    }
    for (std::size_t i = 2; i < delays.size(); ++i) {
        delays[i] = delays[i - 1] > delays[i - 2] ? std::min(delays[i], delays[i - 1]) : delays[i];
    }
    return delays;
}

// Cases from the matrix, up to `most_rows` rows each, until `rows` rows: delays, twice, in turn,
// deaf while answering, lost requests, not ready, the line's pace, times the intervals.
std::vector<MeterCase> draw_cases(std::mt19937& random, long rows, int most_rows)
{
    std::vector<MeterCase> cases;
    for (long drawn = 0; drawn < rows; drawn += cases.back().rows) {
        const std::vector<int> delays = delay_list(random);
        std::string list;
        for (int delay : delays) {
            list += (list.empty() ? "" : ",") + std::to_string(delay);
        }
        MeterCase drawn_case{{"--delays", list},
                             std::array{0.0, 0.0, 0.5, 1.0, 2.0}[uniform(random, 0, 4)],
                             uniform(random, std::min(10, most_rows), most_rows)};
        auto& options = drawn_case.meter_options;
        for (const auto& [flag, percent] :
             {std::pair{"--twice", 25}, {"--in-turn", 30}, {"--deaf-while-answering", 20}}) {
            if (chance(random, percent)) {
                options.emplace_back(flag);
            }
        }
        const bool losing = chance(random, 30);
        const bool not_ready = chance(random, 20);
        for (const auto& [flag, on, low, high] : {std::tuple{"--lose-every", losing, 2, 5},
                                                  {"--not-ready", not_ready, 20, 80},
                                                  {"--char-ms", chance(random, 40), 0, 30}}) {
            if (on) {
                options.insert(options.end(), {flag, std::to_string(uniform(random, low, high))});
            }
        }
        // A reading whose request and repeat both go unheard (a meter that loses requests and
        // is not ready), or a reply past the bound, costs a few rows while the line settles.
        const auto late =
            std::count_if(delays.begin(), delays.end(), [](int ms) { return ms > 700; });
        drawn_case.ends_in_step = delays.back() <= 350 && !(losing && not_ready) &&
                                  drawn_case.rows >= static_cast<int>(delays.size() + 4 * late) + 6;
        cases.push_back(drawn_case);
    }
    return cases;
}

long long epoch_ns(const std::string& time) // 2026-12-10T20:56:19.492Z
{
    std::tm parts{};
    std::istringstream(time) >> std::get_time(&parts, "%Y-%m-%dT%H:%M:%S");
    return (static_cast<long long>(timegm(&parts)) * 1000 + std::stoll(time.substr(20, 3))) *
           1000000;
}

// One case's rows as letters (. ok, n no reply, g garbled), and what is wrong on `wrong`.
std::string check_case(const MeterCase& meter_case, std::ostream& wrong, long& wrong_rows)
{
    const std::string dir = make_temp_dir("ohm-invariant");
    std::vector<std::string> options = meter_case.meter_options;
    options.insert(options.end(), {"--numbered", "--request-times", dir + "/requests"});
    SimMeter meter(options);
    std::ostringstream interval;
    interval << meter_case.interval_s;
    Launch launch =
        ohmlog_launch({"-n", std::to_string(meter_case.rows), "-i", interval.str(), meter.path()});
    launch.timeout_ms = 20000 + meter_case.rows * 4000;
    const ProcessResult run = run_process(launch);
    std::vector<long long> requests;
    std::istringstream times(read_file(dir + "/requests"));
    for (long long at = 0; times >> at;) {
        requests.push_back(at);
    }
    remove_tree(dir);
    wrong << (run.exit_status != 0 ? "; " + run.err : "");
    // time, elapsed, mode, reading, unit, value, base unit, status
    static const std::regex fields(R"(([^,]*),([^,]*),[^,]*,[^,]*,[^,]*,([^,]*),[^,]*,([^,]*),.*)");
    std::istringstream rows(run.out.substr(run.out.find('\n') + 1));
    std::string letters;
    for (std::string row; std::getline(rows, row, '\r') && rows.ignore();) {
        std::smatch field;
        const double slot = meter_case.interval_s * static_cast<double>(letters.size());
        if (!std::regex_match(row, field, fields)) {
            wrong << "; row " << letters.size() + 1 << " unread: " << row;
            continue;
        }
        letters += field[4] == "ok" ? '.' : field.str(4)[0];
        if (meter_case.every_slot && std::stod(field[2]) >= slot + meter_case.interval_s) {
            wrong << "; row " << letters.size() << " at " << field[2] << " s";
        }
        const auto number = static_cast<std::size_t>(field[4] == "ok" ? std::stol(field[3]) : 0);
        if (number > 0 && (number > requests.size() || requests[number - 1] < epoch_ns(field[1]))) {
            wrong << "; row " << letters.size() << " holds another request's reply";
            ++wrong_rows;
        }
    }
    if (static_cast<int>(letters.size()) != meter_case.rows ||
        (meter_case.ends_in_step && letters.find('.', letters.size() - 4) == std::string::npos)) {
        wrong << "; rows out of step or missing";
    }
    return letters;
}

// The exchange keeps that invariant, and is back in step with the meter soon, over metersim's
// behaviours times intervals, on an idle machine and beside two busy processes at ohmlog's
// priority: a sample of cases drawn from the matrix and of meters that once misled it.
// OHM_SEARCH_ROWS makes it a longer search, half of the rows each way: cases drawn from
// OHM_SEARCH_SEED (by default a random seed) until that many rows.
class OhmlogExchangeTest : public OhmlogTest, public testing::WithParamInterface<bool> {};

TEST_P(OhmlogExchangeTest, NoRowHoldsAnotherRequestsReply)
{
    const char* search_rows = std::getenv("OHM_SEARCH_ROWS");
    const char* seed_text = std::getenv("OHM_SEARCH_SEED");
    static const auto seed = static_cast<unsigned>(seed_text != nullptr     ? std::stoul(seed_text)
                                                   : search_rows != nullptr ? std::random_device{}()
                                                                            : 20261210);
    std::mt19937 random(seed + (GetParam() ? 1 : 0));
    std::vector<MeterCase> cases = search_rows != nullptr
                                       ? draw_cases(random, std::stol(search_rows) / 2, 25)
                                       : draw_cases(random, 60, 10);
    if (search_rows == nullptr) {
        cases.insert(cases.end(),
                     {{{"--twice", "--delays", "20,20,900,20"}, 0.0, 12, true},
                      {{"--delay", "1300"}, 0.0, 6},
                      {{"--in-turn", "--delay", "1050"}, 1.0, 5},
                      {{"--delays", "20,20,800,20"}, 0.0, 12, true},
                      {{"--delays", "20,20,800,20"}, 1.0, 7, true, true},
                      {{"--delay", "350"}, 0.0, 12, true},
                      {{"--twice"}, 0.0, 12, true},
                      {{"--delays", "20,150"}, 0.0, 8, true},
                      {{"--in-turn", "--delays", "20,350"}, 0.0, 8, true},
                      {{"--in-turn", "--delays", "500,2300,500"}, 0.5, 8},
                      {{"--delays", "20,20,1200,20"}, 0.0, 10, true},
                      {{"--delays", "20,20,20,300,1500,20"}, 0.0, 10, true},
                      {{"--in-turn", "--delays", "20,20,950,600"}, 0.0, 6},
                      {{"--delay", "900", "--deaf-while-answering"}, 0.0, 5},
                      {{"--lose-every", "3", "--not-ready", "50", "--char-ms", "30"}, 2.0, 5, true},
                      {{"--twice", "--in-turn", "--delays", "0,600,20"}, 2.0, 5, true, true},
                      {{"--in-turn", "--delays", "20,20,120,120,20"}, 0.0, 8, true},
                      {{"--lose-every", "2", "--delays", "400,2750,400"}, 0.0, 6}});
    }
    std::vector<std::unique_ptr<BackgroundProcess>> load;
    while (GetParam() && load.size() < 2) {
        load.push_back(
            std::make_unique<BackgroundProcess>(Launch{{"/bin/sh", "-c", "while :; do :; done"}}));
    }
    std::atomic<std::size_t> next{0};
    std::mutex lock;
    long rows = 0, ok_rows = 0, wrong_rows = 0;
    std::ostringstream failures;
    std::vector<std::thread> workers(search_rows != nullptr ? 24 : 8);
    for (auto& worker : workers) {
        worker = std::thread([&] {
            for (std::size_t k; (k = next++) < cases.size();) {
                std::ostringstream wrong;
                long wrong_here = 0;
                const std::string letters = check_case(cases[k], wrong, wrong_here);
                const std::lock_guard<std::mutex> hold(lock);
                rows += static_cast<long>(letters.size());
                ok_rows += std::count(letters.begin(), letters.end(), '.');
                wrong_rows += wrong_here;
                if (!wrong.str().empty()) {
                    failures << "metersim --numbered";
                    for (const auto& option : cases[k].meter_options) {
                        failures << ' ' << option;
                    }
                    failures << "; ohmlog -n " << cases[k].rows << " -i " << cases[k].interval_s
                             << ": " << letters << wrong.str() << '\n';
                }
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    const std::string failed = failures.str();
    const long failing = std::count(failed.begin(), failed.end(), '\n');
    std::printf("search: seed %u, %zu cases, %ld rows, %ld ok, %ld wrong, %ld cases failing\n",
                seed, cases.size(), rows, ok_rows, wrong_rows, failing);
    EXPECT_EQ(failing, 0) << "seed " << seed << "\n" << failed;
}

INSTANTIATE_TEST_SUITE_P(Machine, OhmlogExchangeTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& machine) {
                             return machine.param ? "beside_a_cpu_load" : "idle";
                         });

// Request k starts at k intervals after the first: the time a reply takes does not add up.
TEST_F(OhmlogTest, AnIntervalKeepsItsPace)
{
    SimMeter meter;
    const std::vector<std::string> rows =
        csv_lines(run_ohmlog({"-n", "4", "-i", "0.4", meter.path()}).out);
    ASSERT_EQ(rows.size(), 5u);
    for (std::size_t k = 1; k < rows.size(); ++k) {
        EXPECT_GE(elapsed_of(rows[k]), 0.4 * static_cast<double>(k - 1) - 0.001);
        EXPECT_LT(elapsed_of(rows[k]), 0.4 * static_cast<double>(k - 1) + 0.15) << rows[k];
    }
    const ProcessResult short_run = run_ohmlog({"-t", "0.5", "-i", "5", meter.path()});
    EXPECT_EQ(csv_lines(short_run.out).size(), 2u);
    EXPECT_LT(short_run.seconds, 2.5) << "the wait for the next request ends with the run";
    EXPECT_EQ(short_run.err.find("cannot be kept"), std::string::npos) << short_run.err;
    // A reply takes 14 characters of 5 ms and 20 ms more: a reading every 0.1 s at best.
    SimMeter quick({"--char-ms", "5"});
    const ProcessResult too_quick = run_ohmlog({"-n", "5", "-i", "0.05", "U=" + quick.path()});
    EXPECT_EQ(count_of(too_quick.err, "cannot be kept"), 1) << too_quick.err;
    EXPECT_TRUE(std::regex_search(
        too_quick.err,
        std::regex(R"((^|\n)ohmlog: -i 0.05 cannot be kept: U gives a reading every 0\.\d+ s\n)")))
        << too_quick.err;
}

TEST_F(OhmlogTest, AnUnpluggedMeterGivesNoReplyRowsAndTheRunGoesOn)
{
    SimMeter meter;
    BackgroundProcess log(ohmlog_launch({"-n", "5", "-i", "0.3", meter.path()}));
    EXPECT_EQ(log.read_line(5000).substr(0, 4), "time");
    EXPECT_NE(log.read_line(5000).find(",ok,"), std::string::npos);
    meter.toggle_cable();
    EXPECT_NE(log.read_line(5000).find(",no-reply,"), std::string::npos);
    EXPECT_NE(log.read_line(5000).find(",no-reply,"), std::string::npos);
    meter.toggle_cable();
    const std::string rest = log.read_rest(10000);
    EXPECT_NE(rest.find(",ok,"), std::string::npos) << rest;
    EXPECT_EQ(log.wait(5000), 0);
}

// The line pulled out and plugged back in under the same name: one port-lost row, a wait
// that is told, and readings again.
TEST_F(OhmlogTest, ALostPortIsWaitedForAndUsedAgain)
{
    SimMeter meter({"--link", dir_ + "/meter"});
    Launch launch = ohmlog_launch({"-n", "4", "-i", "0.3", dir_ + "/meter"});
    launch.stderr_path = dir_ + "/stderr";
    BackgroundProcess log(launch);
    EXPECT_EQ(log.read_line(5000).substr(0, 4), "time");
    EXPECT_NE(log.read_line(5000).find(",ok,"), std::string::npos);
    meter.toggle_line();
    EXPECT_NE(log.read_line(5000).find(",,,,,,port-lost,"), std::string::npos);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    meter.toggle_line();
    const double back = monotonic_seconds();
    const std::string next = log.read_line(5000);
    EXPECT_NE(next.find(",ok,"), std::string::npos) << next;
    EXPECT_LT(seconds_since(back), 2.5) << "the device is looked for about once a second";
    EXPECT_NE(log.read_rest(10000).find(",ok,"), std::string::npos);
    EXPECT_EQ(log.wait(5000), 0);
    const std::string said = read_file(dir_ + "/stderr");
    EXPECT_NE(said.find("ohmlog: lost " + dir_ + "/meter; waiting for it to come back\n"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("is back"), std::string::npos);
    EXPECT_NE(said.find("port lost 1 time, "), std::string::npos);
}

struct StopCase {
    const char* what;
    int signal;
    std::vector<std::string> meter_options;
};

class OhmlogStopTest : public OhmlogTest, public testing::WithParamInterface<StopCase> {};

// Ctrl-C (SIGINT), SIGTERM or a closed terminal (SIGHUP): every completed row on disk, no row
// for an exchange cut short, the plot written, the summary printed, status 0, and soon.
TEST_P(OhmlogStopTest, EndsTheRunWithEverythingWritten)
{
    SimMeter meter(GetParam().meter_options);
    const std::string csv = dir_ + "/log.csv";
    const std::string plot = dir_ + "/log.svg";
    Launch launch = ohmlog_launch({"-o", csv, "--plot", plot, meter.path()});
    launch.stderr_path = dir_ + "/stderr";
    BackgroundProcess log(launch);
    const double start = monotonic_seconds();
    while (count_of(read_file(csv), "\r\n") < 4 && seconds_since(start) < 10.0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(count_of(read_file(csv), "\r\n"), 4)
        << "each row is on disk as soon as it is complete";
    const double stop = monotonic_seconds();
    kill(log.pid(), GetParam().signal);
    EXPECT_EQ(log.wait(5000), 0);
    EXPECT_LT(seconds_since(stop), 2.0) << "half a second in the benchmark; generous here";
    const std::vector<std::string> rows = csv_lines(read_file(csv));
    ASSERT_GE(rows.size(), 4u);
    for (std::size_t i = 1; i < rows.size(); ++i) {
        EXPECT_EQ(fields_after_time(rows[i]), OK_ROW);
    }
    EXPECT_NE(read_file(plot).find("</svg>"), std::string::npos);
    EXPECT_EQ(files_in(dir_), (std::vector<std::string>{"log.csv", "log.svg", "stderr"}));
    EXPECT_NE(read_file(dir_ + "/stderr").find(std::to_string(rows.size() - 1) + " readings in"),
              std::string::npos);
}

// A frame of 14 slow characters takes 0.8 s: the stop comes in the middle of one.
INSTANTIATE_TEST_SUITE_P(Signals, OhmlogStopTest,
                         testing::Values(StopCase{"sigint", SIGINT, {"--char-ms", "60"}},
                                         StopCase{"sigterm", SIGTERM, {}},
                                         StopCase{"sighup", SIGHUP, {}}),
                         [](const testing::TestParamInfo<StopCase>& case_info) {
                             return std::string(case_info.param.what);
                         });

// Ctrl-C while standard output is a full pipe: the row being written is written whole.
TEST_F(OhmlogTest, CtrlCOnABlockedPipeLosesNoRow)
{
    SimMeter meter({"--char-ms", "0", "--delay", "0"});
    Launch launch = ohmlog_launch({meter.path()});
    launch.stderr_path = dir_ + "/stderr";
    BackgroundProcess log(launch);
    // Long enough for a sanitized build on a busy machine to fill the pipe twice over.
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    kill(log.pid(), SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::vector<std::string> rows = csv_lines(log.read_rest(10000));
    EXPECT_EQ(log.wait(5000), 0);
    EXPECT_GT(rows.size(), 500u) << "the pipe was full";
    EXPECT_NE(read_file(dir_ + "/stderr").find(std::to_string(rows.size() - 1) + " readings in"),
              std::string::npos);
}

// A disk that fills up ends the run with status 1; the summary counts only the rows that
// reached the file.
TEST_F(OhmlogTest, AFullDiskEndsTheRunCountingOnlyTheRowsWritten)
{
    SimMeter meter({"--char-ms", "0"});
    const std::string csv = dir_ + "/log.csv";
    Launch launch = ohmlog_launch({"-n", "100", "-o", csv, meter.path()});
    launch.argv.insert(launch.argv.begin(),
                       {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 1; exec \"$0\" \"$@\""});
    const ProcessResult result = run_process(launch);
    EXPECT_EQ(result.exit_status, 1);
    const int whole_rows = count_of(read_file(csv), "\r\n") - 1;
    EXPECT_GT(whole_rows, 2);
    EXPECT_NE(result.err.find("ohmlog: " + std::to_string(whole_rows) + " readings in"),
              std::string::npos)
        << result.err;
}

TEST_F(OhmlogTest, AnExistingFileIsKeptUnlessAppendOrForceIsGiven)
{
    SimMeter meter;
    const std::string csv = dir_ + "/log.csv";
    write_file(csv, "kept\r\n");
    const ProcessResult refused = run_ohmlog({"-n", "1", "-o", csv, meter.path()});
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(count_of(refused.err, "\n"), 1) << refused.err;
    EXPECT_EQ(read_file(csv), "kept\r\n");
    EXPECT_EQ(meter.received(), "") << "nothing asked of the meter";

    EXPECT_EQ(run_ohmlog({"-n", "1", "-o", csv, "--append", meter.path()}).exit_status, 0);
    std::vector<std::string> rows = csv_lines(read_file(csv));
    ASSERT_EQ(rows.size(), 2u) << "no second header";
    EXPECT_EQ(rows[0], "kept");
    EXPECT_EQ(run_ohmlog({"-n", "1", "-o", csv, "--force", meter.path()}).exit_status, 0);
    rows = csv_lines(read_file(csv));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].substr(0, 5), "time,");

    write_file(dir_ + "/old.svg", "old");
    EXPECT_EQ(run_ohmlog({"-n", "1", "--plot", dir_ + "/old.svg", meter.path()}).exit_status, 1);
    EXPECT_EQ(read_file(dir_ + "/old.svg"), "old");
    // Appending draws the whole file again, earlier rows included.
    EXPECT_EQ(
        run_ohmlog({"-n", "1", "-o", csv, "--append", "--plot", dir_ + "/old.svg", meter.path()})
            .exit_status,
        0);
    EXPECT_NE(read_file(dir_ + "/old.svg").find(">2 readings over"), std::string::npos);

    Launch to_stdout = ohmlog_launch({"-n", "1", "-o", "-", meter.path()});
    to_stdout.working_dir = dir_;
    EXPECT_EQ(csv_lines(run_process(to_stdout).out).size(), 2u);
    EXPECT_EQ(files_in(dir_), (std::vector<std::string>{"log.csv", "old.svg"}));

    // A disk that fills within a row: the file ends with its last whole row.
    const std::string full = make_temp_dir("ohm-full");
    Launch mount;
    mount.argv = {"/bin/mount", "-t", "tmpfs", "-o", "size=8k", "ohm-full", full};
    ASSERT_EQ(run_process(mount).exit_status, 0);
    std::string whole = rows[0] + "\n";
    while (whole.size() + rows[1].size() + 1 < 4096 - 20) {
        whole += rows[1] + "\n";
    }
    write_file(full + "/log.csv", whole);
    write_file(full + "/filler", std::string(4096, 'x'));
    const ProcessResult no_room =
        run_ohmlog({"-n", "2", "-o", full + "/log.csv", "--append", meter.path()});
    EXPECT_EQ(no_room.exit_status, 1);
    EXPECT_NE(no_room.err.find("No space left on device"), std::string::npos) << no_room.err;
    EXPECT_EQ(read_file(full + "/log.csv"), whole);
}

// A plot drawn afterwards from the CSV: two appended runs on one time line, lines that cannot
// be read (numbers that are not finite) skipped and named, a last row cut short by a power
// failure left out. Appending onto that row ends it first: the bytes that were there stay, and
// the next plot skips it. A file that does not start as ohmlog's CSV is refused.
TEST_F(OhmlogTest, APlotFromAnEarlierCsv)
{
    const std::string header = "time,elapsed_s,mode,reading,unit,value,base_unit,status,frame\r\n";
    const std::string csv = dir_ + "/run.csv";
    write_file(csv,
               header + "2026-12-08T10:00:00.000Z,0.000,DC,1.502,V,1.502,V,ok,DC  1.502   V\r\n" +
                   "2026-12-08T10:00:01.000Z,1.000,DC,O.L,V,,,overload,DC    O.L   V\r\n" +
                   "2026-12-08T10:00:02.000Z,inf,DC,1.502,V,1.502,V,ok,DC  1.502   V\r\n" +
                   "2026-12-08T10:00:03.000Z,3.000,DC,1.502,V,nan,V,ok,DC  1.502   V\r\n" +
                   "2026-12-08T10:00:10.000Z,0.000,OH,0.998,KOhm,998,Ohm,ok,OH  0.998KOhm\r\n" +
                   "2026-12-08T10:00:10.500Z,0.500,,,,,,port-lost,\r\n" +
                   "2026-12-08T10:00:11.000Z,1.0");
    const ProcessResult result = run_ohmlog({"--from", csv, "--plot", dir_ + "/run.svg"});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    for (const char* said :
         {"run.csv:4: cannot read this line; skipped\n",
          "run.csv:5: cannot read this line; skipped\n",
          "run.csv: the last row is cut short and left out\n", "ohmlog: 4 readings in 10.5 s",
          "  Ohm: readings 2, ok 1, overload 0, missing 1"}) {
        EXPECT_NE(result.err.find(said), std::string::npos) << said << result.err;
    }
    EXPECT_NE(read_file(dir_ + "/run.svg").find(">4 readings over 10.5 s<"), std::string::npos);
    EXPECT_EQ(read_file(dir_ + "/run.svg").find("nan"), std::string::npos);

    const std::string before = read_file(csv);
    SimMeter meter;
    EXPECT_EQ(
        run_ohmlog({"-n", "1", "-o", csv, "--append", "--plot", dir_ + "/run.svg", meter.path()})
            .exit_status,
        0);
    const std::string after = read_file(csv);
    EXPECT_EQ(after.substr(0, before.size() + 2), before + "\r\n");
    EXPECT_EQ(fields_after_time(after.substr(before.size() + 2)), std::string(OK_ROW) + "\r\n");
    const ProcessResult again = run_ohmlog({"--from", csv, "--plot", dir_ + "/run.svg", "--force"});
    EXPECT_NE(again.err.find("run.csv:8: cannot read this line; skipped\n"), std::string::npos);
    EXPECT_NE(again.err.find("ohmlog: 5 readings in "), std::string::npos) << again.err;

    write_file(dir_ + "/other.csv", "time,elapsed_s\r\n" + header);
    const ProcessResult refused =
        run_ohmlog({"--from", dir_ + "/other.csv", "--plot", dir_ + "/other.svg"});
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.err, "ohmlog: " + dir_ + "/other.csv:1: not a CSV that ohmlog wrote\n");
    EXPECT_EQ(files_in(dir_), (std::vector<std::string>{"other.csv", "run.csv", "run.svg"}));
}

// Debian's group of terminals.
constexpr gid_t TTY_GROUP = 5;

struct RefusedCase {
    const char* what;
    std::vector<std::string> arguments; // CSV stands for out.csv in the test's folder
    int exit_status;
    const char* said;
    bool csv_exists = false; // out.csv is there before, and must stay byte for byte
};

class OhmlogRefusedTest : public OhmlogTest, public testing::WithParamInterface<RefusedCase> {};

// One clear line, the right status, no file left behind, and the meter's port as it was.
TEST_P(OhmlogRefusedTest, SaysWhyInOneLine)
{
    PtyPair line;
    if (std::string(GetParam().what) == "port_busy") {
        line.hold("");
    }
    termios before{};
    tcgetattr(line.held_slave, &before);
    const FakeNode com5("ttyS4", line.slave_path);
    const PtyPair root_only;
    chmod(root_only.slave_path.c_str(), 0600);
    const FakeNode locked("ttyUSB3", root_only.slave_path);
    const FakeNode not_a_device("ttyUSB4", "");
    const PtyPair group_only;
    EXPECT_EQ(chown(group_only.slave_path.c_str(), 0, TTY_GROUP), 0);
    chmod(group_only.slave_path.c_str(), 0660);
    const FakeNode grouped("ttyUSB5", group_only.slave_path);
    std::vector<std::string> arguments;
    for (const std::string& argument : GetParam().arguments) {
        arguments.push_back(argument == "CSV" ? dir_ + "/out.csv" : argument);
    }
    if (GetParam().csv_exists) {
        write_file(dir_ + "/out.csv", "kept\r\n");
    }
    Launch launch = ohmlog_launch(arguments);
    if (std::string(GetParam().what).rfind("permission_denied", 0) == 0) {
        launch.argv.insert(launch.argv.begin(), {"/usr/bin/setpriv", "--reuid=nobody",
                                                 "--regid=nogroup", "--clear-groups"});
    }
    const ProcessResult result = run_process(launch);
    EXPECT_EQ(result.exit_status, GetParam().exit_status);
    EXPECT_NE(result.err.find(GetParam().said), std::string::npos) << result.err;
    // Bad usage: the cause, and where the options are told.
    const std::string help = "Try 'ohmlog --help' for more information.\n";
    EXPECT_EQ(count_of(result.err, "\n"), result.exit_status) << result.err;
    EXPECT_EQ(result.err.size() > help.size() &&
                  result.err.compare(result.err.size() - help.size(), help.size(), help) == 0,
              result.exit_status == 2)
        << result.err;
    EXPECT_EQ(files_in(dir_), GetParam().csv_exists ? std::vector<std::string>{"out.csv"}
                                                    : std::vector<std::string>{})
        << "nothing half-written";
    if (GetParam().csv_exists) {
        EXPECT_EQ(read_file(dir_ + "/out.csv"), "kept\r\n");
    }
    termios after{};
    tcgetattr(line.held_slave, &after);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(line.receive(100), "") << "no request was sent";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OhmlogRefusedTest,
    testing::Values(
        RefusedCase{"absent", {"-o", "CSV", "/dev/ttyUSB9"}, 1, "/dev/ttyUSB9: no such device"},
        RefusedCase{"absent_com_port", {"-o", "CSV", "COM12"}, 1, "COM12: no such device"},
        RefusedCase{"no_device_name", {"-o", "CSV", "meter"}, 2, "'meter' is no port's name"},
        RefusedCase{"a_file", {"-o", "CSV", "/dev/ttyUSB4"}, 1, "/dev/ttyUSB4: not a device"},
        RefusedCase{"port_busy", {"-o", "CSV", "COM5"}, 1, "COM5: in use by another program"},
        RefusedCase{
            "not_a_terminal", {"-o", "CSV", "/dev/null"}, 1, "/dev/null: not a serial port"},
        RefusedCase{"permission_denied",
                    {"/dev/ttyUSB3"},
                    1,
                    "cannot open /dev/ttyUSB3: permission denied; only its owner, root, may "
                    "open it\n"},
        RefusedCase{"permission_denied_to_others",
                    {"/dev/ttyUSB5"},
                    1,
                    "permission denied; members of its group, tty, may open it: sudo adduser "
                    "$USER tty, then log in again\n"},
        // A path that cannot be written is the options' fault: a service is not started again.
        RefusedCase{"output_unwritable",
                    {"-o", "/nonexistent/dir/out.csv", "COM5"},
                    2,
                    "cannot write /nonexistent/dir/out.csv: its folder, /nonexistent/dir, is not "
                    "there or not writable\n"},
        RefusedCase{"plot_unwritable",
                    {"--force", "-o", "CSV", "--plot", "/nonexistent/p.svg", "COM5"},
                    2,
                    "cannot write /nonexistent/p.svg",
                    true},
        RefusedCase{"permission_denied_to_the_output_folder",
                    {"-o", "/etc/out.csv", "COM5"},
                    2,
                    "cannot write /etc/out.csv: its folder, /etc, is not there or not writable\n"},
        RefusedCase{"permission_denied_to_an_existing_output",
                    {"-o", "/etc/hostname", "--append", "COM5"},
                    2,
                    "cannot write /etc/hostname: Permission denied\n"},
        RefusedCase{"rows_and_plot_on_one_path",
                    {"--force", "-o", "CSV", "--plot", "CSV", "COM5"},
                    2,
                    "the rows and the plot cannot both be",
                    true},
        RefusedCase{"unknown_option", {"--colour", "COM5"}, 2, "unknown option --colour"},
        RefusedCase{"bad_count", {"-n", "three", "COM5"}, 2, "bad count"},
        RefusedCase{"bad_interval", {"-i", "-1", "COM5"}, 2, "bad interval"},
        RefusedCase{"endless_interval", {"-i", "10000000000", "COM5"}, 2, "bad interval"},
        RefusedCase{"value_for_a_switch", {"--append=yes", "COM5"}, 2, "--append takes no value"},
        RefusedCase{
            "from_and_a_port", {"--from", "CSV", "--meter", "COM5"}, 2, "--from reads a file"},
        RefusedCase{"serve_on_an_address_of_no_interface",
                    {"-o", "CSV", "--serve", "192.0.2.1:8080", "COM5"},
                    1,
                    "cannot serve on 192.0.2.1:8080: "},
        RefusedCase{"no_port", {"-n", "1"}, 2, "ohmlog: no port given\n"},
        RefusedCase{"a_check_and_a_run",
                    {"--check-config", "a.conf", "--config", "b.conf"},
                    2,
                    "ohmlog: --check-config a.conf and --config b.conf: one file of options at a "
                    "time\n"},
        RefusedCase{"two_files_of_options",
                    {"--config", "a.conf", "--config", "b.conf", "COM5"},
                    2,
                    "ohmlog: --config a.conf and --config b.conf: one file of options at a time\n"},
        RefusedCase{"no_port_name", {"--wait-for-port", "ttyUSB0"}, 2, "'ttyUSB0' is no port's"},
        RefusedCase{"one_port_twice", {"U=COM5", "I=com5"}, 2, "com5 and COM5 are one port"},
        RefusedCase{
            "one_port_by_two_names", {"COM5", "/dev/ttyS4"}, 2, "/dev/ttyS4 and COM5 are one port"},
        RefusedCase{"one_name_twice", {"U=COM5", "U=/dev/ttyUSB3"}, 2, "two meters named U"},
        RefusedCase{"a_name_of_other_characters", {"U:1=COM5"}, 2, "bad meter 'U:1=COM5'"},
        RefusedCase{"power_of_no_such_meter", {"--power", "U,X", "U=COM5"}, 2, "bad --power"},
        RefusedCase{"an_alarm_that_mixes_units",
                    {"--alarm", "V>2A", "U=COM5"},
                    2,
                    "bad --alarm 'V>2A': '2A' is not in V: the rule mixes units"},
        RefusedCase{"an_alarm_on_no_meter", {"--alarm", "X:V<3", "U=COM5"}, 2, "no meter named X"},
        RefusedCase{"a_bad_broker", {"--mqtt", "http://x", "U=COM5"}, 2, "bad --mqtt 'http://x'"},
        RefusedCase{"append_to_a_port_that_does_not_open",
                    {"-o", "CSV", "--append", "/dev/ttyUSB9"},
                    1,
                    "cannot open /dev/ttyUSB9: no such device",
                    true},
        RefusedCase{"a_second_port_that_does_not_open",
                    {"-o", "CSV", "U=COM5", "I=/dev/ttyUSB9"},
                    1,
                    "cannot open /dev/ttyUSB9: no such device"}),
    [](const testing::TestParamInfo<RefusedCase>& case_info) {
        return std::string(case_info.param.what);
    });

// Several meters in one run, each at its own pace: one is slow, one is unplugged and plugged
// back, and the third loses no reading meanwhile. A tenth column names the meter, each row has
// its own time, each row is written as its reply completes (the slow meter's first one holds
// up no other), and -n counts per meter.
TEST_F(OhmlogTest, SeveralMetersEachAtItsOwnPace)
{
    SimMeter volts({"--reading", "DC  1.500   V"});
    SimMeter slow({"--delay", "300", "--reading", "OH  0.998KOhm"});
    SimMeter lost({"--link", dir_ + "/lost", "--reading", "DC  0167   mA"});
    Launch launch = ohmlog_launch({"-n", "10", "U=" + volts.path(), "R=" + slow.path(),
                                   "I=" + dir_ + "/lost", "-o", dir_ + "/run.csv"});
    launch.stderr_path = dir_ + "/stderr";
    BackgroundProcess log(launch);
    const auto rows_of = [&](const std::string& meter) {
        std::vector<std::string> rows;
        for (const std::string& row : csv_lines(read_file(dir_ + "/run.csv"))) {
            if (row.size() > meter.size() &&
                row.substr(row.size() - meter.size() - 1) == "," + meter) {
                rows.push_back(row);
            }
        }
        return rows;
    };
    for (int waited = 0; rows_of("I").size() < 3 && waited < 100; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    lost.toggle_line();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    lost.toggle_line();
    EXPECT_EQ(log.wait(30000), 0);
    const std::vector<std::string> rows = csv_lines(read_file(dir_ + "/run.csv"));
    ASSERT_EQ(rows.size(), 31u);
    EXPECT_EQ(rows[0], "time,elapsed_s,mode,reading,unit,value,base_unit,status,frame,meter");
    const std::vector<std::string> u_rows = rows_of("U");
    ASSERT_EQ(u_rows.size(), 10u);
    ASSERT_FALSE(rows_of("R").empty());
    EXPECT_EQ(fields_after_time(rows_of("R")[0]), "OH,0.998,KOhm,998,Ohm,ok,OH  0.998KOhm,R");
    EXPECT_LT(std::find(rows.begin(), rows.end(), rows_of("I")[0]) - rows.begin(),
              std::find(rows.begin(), rows.end(), rows_of("R")[0]) - rows.begin())
        << "named after R, I answers first";
    for (std::size_t k = 0; k < u_rows.size(); ++k) {
        EXPECT_EQ(fields_after_time(u_rows[k]), "DC,1.500,V,1.5,V,ok,DC  1.500   V,U");
        EXPECT_LT(elapsed_of(u_rows[k]) - elapsed_of(u_rows[k > 0 ? k - 1 : 0]), 0.5)
            << "never held up";
    }
    EXPECT_GT(elapsed_of(rows_of("R").back()), 4.5) << "the slow meter at its own pace";
    const std::vector<std::string> i_rows = rows_of("I");
    EXPECT_EQ(count_of(read_file(dir_ + "/run.csv"), ",port-lost,,I\r\n"), 1);
    EXPECT_NE(i_rows.back().find(",ok,"), std::string::npos);
    const std::string said = read_file(dir_ + "/stderr");
    for (const std::string& line :
         {std::string("ohmlog: 30 readings in "),
          "  U (" + volts.path() + "): 10 readings\n    V: readings 10",
          "  I (" + dir_ + "/lost): 10 readings\n", std::string("    port lost 1 time, "),
          "ohmlog: lost " + dir_ + "/lost; waiting for it to come back\n"}) {
        EXPECT_NE(said.find(line), std::string::npos) << line << said;
    }
    EXPECT_NE(said.find("    charge "), std::string::npos) << "the DC amperes of I";
}

// Power from a volt and an ampere meter, its energy and charge, computed again from a CSV of a
// known schedule: each volt reading takes the ampere reading nearest in time within a second,
// and has no power when that one is not an ok DC reading (the AC one at 5.1 s); an overload, a
// reading in AC and more than 2 s between readings break the integrals. The file
// is appended to by a run of the same meters, named in any order, and by no other.
TEST_F(OhmlogTest, PowerEnergyAndChargeOfAKnownSchedule)
{
    std::string csv = "time,elapsed_s,mode,reading,unit,value,base_unit,status,frame,meter\r\n";
    for (const char* row : {"00.000Z,0.000,DC,10.00,V,10,V,ok,DC  10.00   V,U",
                            "00.100Z,0.100,DC,1.000,A,1,A,ok,DC  1.000   A,I",
                            "01.000Z,1.000,DC,10.00,V,10,V,ok,DC  10.00   V,U",
                            "01.100Z,1.100,DC,1.000,A,1,A,ok,DC  1.000   A,I",
                            "02.000Z,2.000,DC,12.00,V,12,V,ok,DC  12.00   V,U",
                            "02.100Z,2.100,DC,2.000,A,2,A,ok,DC  2.000   A,I",
                            "03.000Z,3.000,DC,O.L,V,,,overload,DC    O.L   V,U",
                            "03.100Z,3.100,DC,2.000,A,2,A,ok,DC  2.000   A,I",
                            "04.000Z,4.000,DC,12.00,V,12,V,ok,DC  12.00   V,U",
                            "04.100Z,4.100,DC,2.000,A,2,A,ok,DC  2.000   A,I",
                            "05.000Z,5.000,DC,12.00,V,12,V,ok,DC  12.00   V,U",
                            "05.100Z,5.100,AC,2.000,A,2,A,ok,AC  2.000   A,I",
                            "07.500Z,7.500,DC,12.00,V,12,V,ok,DC  12.00   V,U",
                            "07.500Z,7.500,DC,2.000,A,2,A,ok,DC  2.000   A,I"}) {
        csv += "2026-12-08T10:00:" + std::string(row) + "\r\n";
    }
    write_file(dir_ + "/run.csv", csv);
    const ProcessResult result =
        run_ohmlog({"--from", dir_ + "/run.csv", "--power", "U,I", "--plot", dir_ + "/run.svg"});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    for (const char* said :
         {"ohmlog: I reads AC A, not DC A: no power from it\n",
          "  U: 7 readings\n    V: readings 7, ok 6, overload 1",
          "    A: readings 7, ok 7, overload 0, missing 0; min 1 A, max 2 A",
          "    charge 1.806 mAh\n",
          "  power (U x I): readings 5; min 10 W, max 24 W, mean 18.4 W; energy 7.5 mWh\n"}) {
        EXPECT_NE(result.err.find(said), std::string::npos) << said << result.err;
    }
    EXPECT_NE(read_file(dir_ + "/run.svg").find(">power (W)<"), std::string::npos);

    SimMeter volts({"--reading", "DC  12.00   V"});
    SimMeter amperes({"--reading", "DC  1.000   A"});
    const std::string u = "U=" + volts.path();
    const std::string i = "I=" + amperes.path();
    for (const std::vector<std::string>& refused :
         {std::vector<std::string>{u, "J=" + amperes.path()}, {u}, {u, i, "T=" + dir_ + "/none"}}) {
        std::vector<std::string> arguments = {"-n", "1", "-o", dir_ + "/run.csv", "--append"};
        arguments.insert(arguments.end(), refused.begin(), refused.end());
        const ProcessResult result_refused = run_ohmlog(arguments);
        EXPECT_EQ(result_refused.exit_status, 1);
        EXPECT_NE(result_refused.err.find("cannot append to " + dir_ + "/run.csv: its "),
                  std::string::npos)
            << result_refused.err;
    }
    EXPECT_EQ(read_file(dir_ + "/run.csv"), csv);
    EXPECT_EQ(run_ohmlog({"-n", "1", "-o", dir_ + "/run.csv", "--append", i, u}).exit_status, 0);
    std::vector<std::string> rows = csv_lines(read_file(dir_ + "/run.csv"));
    ASSERT_EQ(rows.size(), 17u);
    std::vector<std::string> appended = {fields_after_time(rows[15]), fields_after_time(rows[16])};
    std::sort(appended.begin(), appended.end());
    EXPECT_EQ(appended, (std::vector<std::string>{"DC,1.000,A,1,A,ok,DC  1.000   A,I",
                                                  "DC,12.00,V,12,V,ok,DC  12.00   V,U"}));
}

// An alarm's rise and clear: a line each on standard error, and its command run through the
// shell with the alarm in its environment, a failing one said; with --stop-on-alarm the first
// rise ends the run, its rows written and the rule named in the summary.
TEST_F(OhmlogTest, AlarmsActAndCanEndTheRun)
{
    SimMeter cell({"--reading", "DC  3.200   V", "--reading", "DC  2.900   V", "--reading",
                   "DC  2.800   V", "--reading", "DC  3.300   V"});
    const std::string record = "echo \"$OHM_STATE|$OHM_ALARM|$OHM_METER|$OHM_VALUE|$OHM_UNIT|"
                               "$OHM_TIME\" >> " +
                               dir_ + "/alarms; exit 3";
    const ProcessResult run = run_ohmlog(
        {"-n", "8", "--alarm", "V<3.0 for=2 clear=3.1", "--on-alarm", record, "U=" + cell.path()});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    const std::vector<std::string> rows = csv_lines(run.out);
    ASSERT_EQ(rows.size(), 9u);
    const std::string raised_at = rows[3].substr(0, 24);
    const std::string cleared_at = rows[5].substr(0, 24);
    EXPECT_EQ(read_file(dir_ + "/alarms"),
              "raised|V<3.0 for=2 clear=3.1|U|2.8|V|" + raised_at + "\n" +
                  "cleared|V<3.0 for=2 clear=3.1|U|3.2|V|" + cleared_at + "\n" +
                  "raised|V<3.0 for=2 clear=3.1|U|2.8|V|" + rows[7].substr(0, 24) + "\n");
    for (const std::string& said :
         {"ohmlog: " + raised_at + " alarm V<3.0 for=2 clear=3.1 raised: U 2.8 V\n",
          "ohmlog: " + cleared_at + " alarm V<3.0 for=2 clear=3.1 cleared: U 3.2 V\n",
          std::string(
              "ohmlog: the command of the alarm V<3.0 for=2 clear=3.1 failed (exit status 3)\n"),
          "  alarm V<3.0 for=2 clear=3.1: raised 2 times: " + raised_at + " (U), "}) {
        EXPECT_NE(run.err.find(said), std::string::npos) << said << run.err;
    }
    EXPECT_EQ(run.err.find("not started"), std::string::npos) << "none waited at the end";

    // The command of the rise that ends the run runs: it is given its time at the end. The
    // slow meter's reading asked for with the one that rose is still written.
    SimMeter slow({"--reading", "DC  1.000   A", "--delay", "600"});
    const ProcessResult stopped =
        run_ohmlog({"-n", "8", "-i", "0.5", "--alarm", "U:V<2.9", "--stop-on-alarm", "--on-alarm",
                    "sleep 0.5; echo $OHM_STATE > " + dir_ + "/stopped", "U=" + cell.path(),
                    "I=" + slow.path()});
    EXPECT_EQ(stopped.exit_status, 3) << "a run cut off, not a finished count";
    EXPECT_EQ(read_file(dir_ + "/stopped"), "raised\n");
    const std::vector<std::string> stopped_rows = csv_lines(stopped.out);
    ASSERT_LT(stopped_rows.size(), 17u) << "ended early";
    EXPECT_EQ(count_of(stopped.out, "DC,2.800,V,2.8,V,ok,DC  2.800   V,U\r\n"), 1);
    EXPECT_EQ(count_of(stopped.out, "A,ok,DC  1.000   A,I\r\n"),
              static_cast<int>(slow.received().size()));
    EXPECT_NE(stopped.err.find("  the run ended at the rise of U:V<2.9\n"), std::string::npos)
        << stopped.err;
}

// On a terminal, one status line is rewritten in place; the summary follows it. The line fits
// the terminal, 40 columns wide at the start, then 30 (SIGWINCH): a line that wrapped would
// leave a line behind per reading. Notices have lines of their own.
TEST_F(OhmlogTest, AStatusLineOnATerminal)
{
    SimMeter meter({"--reading", "DC -0.842   V", "--reading", "DC  0.445   V"});
    PtyPair terminal;
    winsize size{24, 40, 0, 0};
    ioctl(terminal.master, TIOCSWINSZ, &size);
    Launch launch = ohmlog_launch({"-n", "12", "-i", "0.2", meter.path()});
    launch.new_session = true;
    launch.controlling_terminal = launch.stderr_path = launch.stdout_path = terminal.slave_path;
    BackgroundProcess log(launch);
    std::string shown;
    while (shown.find("2 readings") == std::string::npos && log.running()) {
        shown += terminal.receive(100);
    }
    size.ws_col = 30;
    ioctl(terminal.master, TIOCSWINSZ, &size);
    EXPECT_EQ(log.wait(20000), 0);
    shown += terminal.receive(1000);
    EXPECT_NE(shown.find("\r2 readings  last 445 mV  min -842 mV  m\r"), std::string::npos)
        << visible(shown);
    EXPECT_FALSE(std::regex_search(shown, std::regex(R"(V\d{4}-\d\d-)")))
        << "each row on a line of its own: " << visible(shown);
    EXPECT_NE(shown.find("ohmlog: 12 readings"), std::string::npos);
    std::vector<std::string> lines;
    std::istringstream statuses(shown.substr(0, shown.find("ohmlog: 12 readings")));
    for (std::string line; std::getline(statuses, line, '\r');) {
        const bool status = line.find(',') == line.npos && line.rfind("ohmlog: ", 0) != 0;
        lines.insert(lines.end(), status, line); // a row or a notice is no status line
    }
    ASSERT_GE(lines.size(), 12u) << visible(shown);
    for (std::size_t k = 0; k < lines.size(); ++k) {
        EXPECT_LE(lines[k].size(), k + 4 < lines.size() ? 39u : 29u) << visible(lines[k]);
    }
    EXPECT_EQ(run_ohmlog({"--version"}).out, "ohmlog 1.0\n");
}

// --- ohmlog as a service ---

std::vector<std::string> files_matching(const std::string& dir, const std::string& ending)
{
    std::vector<std::string> names;
    for (const std::string& name : files_in(dir)) {
        if (name.size() > ending.size() && name.substr(name.size() - ending.size()) == ending) {
            names.push_back(dir + "/");
            names.back() += name;
        }
    }
    return names;
}

void wait_for(const std::function<bool()>& condition, int timeout_ms = 10000)
{
    const double start = monotonic_seconds();
    while (!condition() && seconds_since(start) * 1000 < timeout_ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A file of options, the command line over it: its count replaced, its alarms added to. The
// check says what the run would do, makes no file and asks the meter nothing; a line it does
// not understand is named, alone, with status 2.
TEST_F(OhmlogTest, AFileOfOptionsCheckedAndRun)
{
    SimMeter meter;
    const std::string conf = dir_ + "/bench.conf";
    write_file(conf, "\xEF\xBB\xBF# the bench\nmeter U=" + meter.path() +
                         "\n  count 50\ninterval=0.2\r\n" + "alarm   V<0  \noutput " + dir_ +
                         "/run.csv\nappend\nlog-file " + dir_ + "/run.log\n");
    const ProcessResult check = run_ohmlog({"--check-config", conf});
    EXPECT_EQ(check.exit_status, 0) << check.err;
    for (const std::string& said :
         {"read U on " + meter.path(), std::string("once every 0.2 s, 50 readings of each\n"),
          "write the rows to " + dir_ + "/run.csv, adding", std::string("watch the alarm V<0\n"),
          "add its messages to " + dir_ + "/run.log\n"}) {
        EXPECT_NE(check.out.find(said), std::string::npos) << said << check.out;
    }
    EXPECT_EQ(files_in(dir_), std::vector<std::string>{"bench.conf"});
    EXPECT_NE(run_ohmlog({"--check-config", conf, "--force"}).out.find(", replacing a file"),
              std::string::npos);
    const ProcessResult run = run_ohmlog({"--config", conf, "-n", "2", "--alarm", "V>0"});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(csv_lines(read_file(dir_ + "/run.csv")).size(), 3u);
    EXPECT_NE(run.err.find("  alarm V<0: raised 1 time"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("  alarm V>0: never raised"), std::string::npos) << run.err;
    EXPECT_EQ(meter.received(), "\r\r");
    // Every message in the log file as well, with its time and level; the summary's lines.
    const std::string log = read_file(dir_ + "/run.log");
    EXPECT_NE(log.find("Z warning: 20"), std::string::npos) << log;
    EXPECT_NE(log.find(" alarm V<0 raised: U -842 mV\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Z info: 2 readings in "), std::string::npos) << log;
    EXPECT_NE(log.find("\n  alarm V>0: never raised\n"), std::string::npos) << log;
    const ProcessResult service = run_ohmlog({"service", "status"});
    EXPECT_EQ(service.exit_status, 2);
    EXPECT_NE(service.err.find("ohmlog service is for Windows; on Linux systemd's unit"),
              std::string::npos);

    // The file's own choice of --append or --force gives way to the command line's.
    write_file(conf, "meter U=" + meter.path() + "\nforce\n");
    const ProcessResult appending = run_ohmlog({"--check-config", conf, "--append"});
    EXPECT_EQ(appending.exit_status, 0) << appending.err;
    EXPECT_NE(appending.out.find(", adding to a file that is there\n"), std::string::npos)
        << appending.out;

    // Bad files: the check and the run refuse each at its line, the run with its own status.
    const FakeNode file_as_port("ttyUSB6", "");
    const std::string period = "', each drawn over the last; its date fields must change as "
                               "often as the CSV's, in local time or UTC alike";
    const std::string no_port = "' is no port's name: a port is COMn or the path of a device, "
                                "such as /dev/ttyUSB0";
    const struct {
        std::string lines; // after "meter U=METER" on line 1
        std::string said;  // the check's one line, after "bench.conf:"
        int run_status;
    } bad_files[] = {
        {"colour red", "2: unknown option 'colour'", 2},
        {"append yes", "2: append takes no value", 2},
        {"count", "2: count needs a value", 2},
        {"count three", "2: bad count: 'three'", 2},
        {"on-alarm-timeout 0", "2: bad on-alarm-timeout: '0'", 2},
        {"config other.conf", "2: config has no place in a file of options", 2},
        {"output " + dir_ + "/run.csv",
         "2: " + dir_ + "/run.csv exists; append adds to it, force replaces it", 1},
        {"output " + dir_ + "/none/run.csv",
         "2: cannot write " + dir_ + "/none/run.csv: its folder, " + dir_ +
             "/none, is not there or not writable",
         2},
        {"log-file " + dir_ + "/none/run.log",
         "2: cannot write the log file " + dir_ +
             "/none/run.log: its folder is not there or not "
             "writable",
         1},
        {"output " + dir_ + "/none/d-%Y.csv", "2: cannot write " + dir_ + "/none/d-", 2},
        {"plot " + dir_ + "/none/p.svg",
         "2: cannot write " + dir_ + "/none/p.svg: its folder, " + dir_ +
             "/none, is not there or not writable",
         2},
        {"alarm U:V<3.0 for=3   # cut-off",
         "2: bad alarm 'U:V<3.0 for=3   # cut-off': unknown option '#' (for=N, for=30s, "
         "clear=VALUE) (a # after a value is part of it)",
         2},
        {"alarm U:V<3.0 for=0s",
         "2: bad alarm 'U:V<3.0 for=0s': for=0s: a number of readings, or seconds (for=30s)", 2},
        {"alarm V<3\nalarm V<3", "3: bad alarm 'V<3': given twice, at lines 2 and 3", 2},
        {"power U,I", "2: bad power 'U,I': two meters of the run, the volts first (U,I)", 2},
        {"meter V=", "2: bad meter 'V=': NAME=PORT, the name of letters, digits, _ and -", 2},
        {"meter U=/dev/ttyUSB9", "2: two meters named U, at lines 1 and 2", 2},
        {"meter I=" + meter.path(),
         "2: " + meter.path() + " and " + meter.path() + " are one port, at lines 1 and 2", 2},
        {"force\nappend", "3: append and force exclude each other, at lines 2 and 3", 2},
        {"on-alarm-timeout 5", "2: on-alarm-timeout needs on-alarm", 2},
        {"mqtt-node bench", "2: mqtt-node needs mqtt", 2},
        {"mqtt mqtt://lab:S3cret@host",
         "2: bad mqtt 'mqtt://lab:...@host': no password in the URL, where --check-config shows "
         "it; give it in OHM_MQTT_PASSWORD or mqtt-password-file",
         2},
        {"interval 2\ncount 3\ninterval 60", "4: interval given twice, at lines 2 and 4", 2},
        {"alarm V<3\non-alarm echo 1\non-alarm echo 2", "4: on-alarm given twice, at lines 3 and 4",
         2},
        {"wait-for-port\nwait-for-port", "3: wait-for-port given twice, at lines 2 and 3", 2},
        {"output " + dir_ + "/a.csv\noutput " + dir_ + "/b.csv",
         "3: output given twice, at lines 2 and 3", 2},
        {"wait-for-port\nmeter I=ttyUSB0", "3: 'ttyUSB0" + no_port, 2},
        {"meter I=COM0", "2: 'COM0" + no_port, 2},
        {"wait-for-port\nmeter I=" + dir_, "3: cannot open " + dir_ + ": not a device", 1},
        {"meter I=/dev/ttyUSB6", "2: cannot open /dev/ttyUSB6: not a device", 1},
        {"meter I=/dev/ttyUSB9", "2: cannot open /dev/ttyUSB9: no such device", 1},
        {"serve 192.0.2.1:8080", "2: cannot serve on 192.0.2.1:8080: ", 1},
        {"output " + dir_ + "/d-%Y-%m-%d.csv\nplot " + dir_ + "/m-%Y-%m.svg",
         "3: bad plot '" + dir_ + "/m-%Y-%m.svg': one plot would stand for several files of '" +
             dir_ + "/d-%Y-%m-%d.csv" + period,
         2},
        {"output " + dir_ + "/h-%Y-%m-%d-%H.csv\nplot " + dir_ + "/h-%Y-%m-%d-%HZ.svg",
         "3: bad plot '" + dir_ +
             "/h-%Y-%m-%d-%HZ.svg': one plot would stand for several files "
             "of '" +
             dir_ + "/h-%Y-%m-%d-%H.csv" + period,
         2},
    };
    for (const auto& bad : bad_files) {
        write_file(conf, "meter U=" + meter.path() + "\n" + bad.lines + "\n");
        const ProcessResult checked = run_ohmlog({"--check-config", conf});
        EXPECT_EQ(checked.exit_status, 2) << bad.lines;
        EXPECT_EQ(checked.err.rfind("ohmlog: " + conf + ":" + bad.said, 0), 0u) << checked.err;
        EXPECT_EQ(count_of(checked.err, "\n"), 1) << checked.err;
        const ProcessResult refused = run_ohmlog({"--config", conf, "-n", "1"});
        EXPECT_EQ(refused.exit_status, bad.run_status) << bad.lines << refused.err;
        std::string line = "ohmlog: " + conf;
        line += ":" + bad.said.substr(0, bad.said.find(':') + 2);
        EXPECT_EQ(refused.err.rfind(line, 0), 0u) << refused.err;
    }
    EXPECT_EQ(files_in(dir_), (std::vector<std::string>{"bench.conf", "run.csv", "run.log"}));
    write_file(conf, "from " + dir_ + "/none.csv\n");
    std::string unread = "ohmlog: " + conf;
    unread += ":1: cannot read " + dir_ + "/none.csv: No such file or directory\n";
    EXPECT_EQ(run_ohmlog({"--config", conf}).err, unread);
    write_file(dir_ + "/utf16.conf", std::string("\xFF\xFEm\0e\0t\0e\0r\0", 12));
    EXPECT_NE(run_ohmlog({"--config", dir_ + "/utf16.conf"}).err.find("conf: it is UTF-16"),
              std::string::npos);
    for (const std::string& unreadable : {dir_ + "/none.conf", dir_, std::string("/dev/zero")}) {
        const ProcessResult refused = run_ohmlog({"--config", unreadable});
        EXPECT_EQ(refused.exit_status, 2);
        EXPECT_EQ(refused.err.rfind("ohmlog: ", 0), 0u) << refused.err;
        EXPECT_NE(refused.err.find(unreadable), std::string::npos) << refused.err;
        EXPECT_EQ(count_of(refused.err, "\n"), 1) << "said alone: " << refused.err;
    }
    // Relative paths are taken in the folder the check runs in, which it names.
    write_file(conf, "meter " + meter.path() + "\noutput new.csv\n");
    Launch elsewhere = ohmlog_launch({"--check-config", conf});
    elsewhere.working_dir = dir_;
    EXPECT_NE(run_process(elsewhere).out.find("  take relative paths in " + dir_ + "\n"),
              std::string::npos);
    EXPECT_EQ(meter.received(), "\r\r");
}

// The second of a row's time, as the files a second are named: "082107".
std::string second_of(const std::string& row)
{
    return row.substr(11, 2) + row.substr(14, 2) + row.substr(17, 2);
}

// A file a second: each row in the file its request's time names (in UTC, as the Z says),
// each file with its header and its plot; none lost, none twice; /log.csv serves the file
// being written. --from reads them as one run.
TEST_F(OhmlogTest, FilesNamedByTheDate)
{
    SimMeter meter;
    Launch launch =
        ohmlog_launch({"-i", "0.3", "-o", dir_ + "/run-%H%M%SZ.csv", "--plot",
                       dir_ + "/run-%H%M%SZ.svg", "--serve", "127.0.0.1:0", meter.path()});
    launch.environment = {"TZ=IST-5:30"}; // local time is not UTC here
    launch.stderr_path = dir_ + "/stderr";
    BackgroundProcess log(launch);
    wait_for([&] { return files_matching(dir_, ".csv").size() >= 3; });
    std::smatch url;
    const std::string said = read_file(launch.stderr_path);
    ASSERT_TRUE(std::regex_search(said, url, std::regex("http://127.0.0.1:\\d+/"))) << said;
    Launch fetch;
    fetch.argv = {"/usr/bin/curl", "-s", "--max-time", "10", url.str() + "log.csv"};
    const std::vector<std::string> served = csv_lines(run_process(fetch).out);
    kill(log.pid(), SIGTERM);
    EXPECT_EQ(log.wait(10000), 0);
    const std::vector<std::string> files = files_matching(dir_, ".csv");
    ASSERT_GE(served.size(), 2u);
    EXPECT_NE(second_of(served.back()) + "Z.csv", files.front().substr(files.front().size() - 11))
        << "the file of today, not of the first day";
    std::vector<double> elapsed;
    for (const std::string& file : files) {
        const std::vector<std::string> rows = csv_lines(read_file(file));
        ASSERT_GE(rows.size(), 2u) << file;
        EXPECT_EQ(rows[0], "time,elapsed_s,mode,reading,unit,value,base_unit,status,frame");
        for (std::size_t k = 1; k < rows.size(); ++k) {
            EXPECT_NE(file.find("/run-" + second_of(rows[k]) + "Z.csv"), std::string::npos)
                << rows[k] << file;
            elapsed.push_back(elapsed_of(rows[k]));
        }
        const std::string svg = read_file(file.substr(0, file.size() - 4) + ".svg");
        EXPECT_NE(svg.find(">" + std::to_string(rows.size() - 1) + " reading"), std::string::npos)
            << file;
        EXPECT_EQ(svg.find("), 1970-01-01<"), std::string::npos) << "the clock of its rows";
    }
    EXPECT_TRUE(std::is_sorted(elapsed.begin(), elapsed.end()));
    std::vector<std::string> from = {"--from"};
    from.insert(from.end(), files.begin(), files.end());
    from.insert(from.end(), {"--plot", dir_ + "/all.svg"});
    const ProcessResult all = run_ohmlog(from);
    EXPECT_EQ(all.exit_status, 0) << all.err;
    EXPECT_NE(all.err.find("ohmlog: " + std::to_string(elapsed.size()) + " readings in "),
              std::string::npos)
        << all.err;
    EXPECT_NE(read_file(launch.stderr_path)
                  .find("ohmlog: " + std::to_string(elapsed.size()) + " readings in "),
              std::string::npos);
}

// Two meters' rows around the change of the file: one requested before the first row of the
// new file, and complete after it, goes into the new file, never back into the old one; each
// file closes (and its plot is drawn) once. A later file that is there already takes the rows
// only when it is of the run's kind.
TEST_F(OhmlogTest, FilesNamedByTheDateFollowOneAnother)
{
    logbook::FileSettings settings;
    settings.output = dir_ + "/run-%H%M%SZ.csv";
    settings.plot = dir_ + "/run-%H%M%SZ.svg";
    logbook::Files files;
    logbook::CsvReading earlier;
    ASSERT_EQ(prepare_files(settings, {"U", "I"}, files, earlier, [](const logbook::Record&) {}),
              0);
    ASSERT_TRUE(start_files(files, true));
    const std::string first = files.csv_name.substr(dir_.size());
    const auto later = std::chrono::time_point_cast<std::chrono::seconds>(
        std::chrono::system_clock::now() + std::chrono::hours(1));
    const auto at = [&later](int tenths) {
        return logbook::utc_timestamp(later + std::chrono::milliseconds(100 * tenths));
    };
    const auto file_of = [&at](int tenths) { return "/run-" + second_of(at(tenths)) + "Z.csv"; };
    const std::string header =
        "time,elapsed_s,mode,reading,unit,value,base_unit,status,frame,meter\r\n";
    write_file(dir_ + file_of(11), header + "earlier,row\r\n");
    write_file(dir_ + file_of(21), HEADER);
    std::vector<std::string> closed;
    for (const int tenths : {9, 11, 8, 12, 21}) {
        ASSERT_TRUE(write_csv_row(files, at(tenths), at(tenths) + ",row\r\n"));
        closed.push_back(files.closed_csv.empty() ? "" : files.closed_csv.substr(dir_.size()));
        files.closed_csv.clear();
    }
    EXPECT_EQ(read_file(files.csv_name), header + at(21) + ",row\r\n") << files.csv_name;
    close_csv(files);
    EXPECT_EQ(closed, (std::vector<std::string>{first, file_of(9), "", "", file_of(11)}));
    EXPECT_EQ(read_file(dir_ + file_of(11)), header + "earlier,row\r\n" + at(11) + ",row\r\n" +
                                                 at(8) + ",row\r\n" + at(12) + ",row\r\n");
    EXPECT_EQ(read_file(dir_ + file_of(9)), header + at(9) + ",row\r\n");
    EXPECT_EQ(read_file(dir_ + file_of(21)), HEADER);
    // The fields in local time, unless a Z follows them.
    setenv("TZ", "IST-5:30", 1);
    tzset();
    const auto noon = std::chrono::system_clock::from_time_t(43200); // 12:00 UTC
    EXPECT_EQ(logbook::dated_path("%H%M", noon) + logbook::dated_path("%H%MZ", noon), "17301200Z");
    unsetenv("TZ");
    tzset();
    // Fields that name a folder: the run makes it.
    logbook::Files foldered;
    settings = logbook::FileSettings{};
    settings.output = dir_ + "/%YZ/run.csv";
    EXPECT_EQ(prepare_files(settings, {"U"}, foldered, earlier, [](const logbook::Record&) {}), 0);
    close_csv(foldered);
}

int rows_in(const std::string& path)
{
    return count_of(read_file(path), "\r\n") - 1;
}

// A CSV moved away during the run is made again at its path, with its header; SIGUSR1, after
// logrotate's rename and create, opens the file at the path; a file another program puts at
// the path is left as it is, the rows going on beside it. Every row in one file.
TEST_F(OhmlogTest, ACsvMovedAwayOrRotatedGoesOnAtItsPath)
{
    SimMeter meter;
    const std::string csv = dir_ + "/run.csv";
    Launch launch =
        ohmlog_launch({"-i", "0.3", "-o", csv, "--plot", dir_ + "/run.svg", meter.path()});
    launch.stderr_path = dir_ + "/stderr";
    BackgroundProcess log(launch);
    wait_for([&] { return rows_in(csv) >= 3; });
    std::filesystem::rename(csv, dir_ + "/moved.csv");
    // A clean-up of its folder: the temporary plot goes too.
    std::filesystem::remove(dir_ + "/run.svg." + std::to_string(log.pid()) + ".part");
    wait_for([&] { return rows_in(csv) >= 2; });
    write_file(dir_ + "/empty", "");
    std::filesystem::rename(csv, dir_ + "/run.csv.1");
    std::filesystem::rename(dir_ + "/empty", csv);
    kill(log.pid(), SIGUSR1);
    wait_for([&] { return rows_in(csv) >= 2; });
    write_file(dir_ + "/theirs", "not ohmlog's\n");
    std::filesystem::create_hard_link(csv, dir_ + "/kept.csv");
    std::filesystem::rename(dir_ + "/theirs", csv);
    std::vector<std::string> beside;
    wait_for([&] {
        beside = files_matching(dir_, "Z.csv");
        return beside.size() == 1 && rows_in(beside[0]) >= 1;
    });
    kill(log.pid(), SIGTERM);
    EXPECT_EQ(log.wait(15000), 0);
    EXPECT_EQ(read_file(csv), "not ohmlog's\n");
    ASSERT_EQ(beside.size(), 1u);
    int rows = 0;
    for (const std::string& file :
         {dir_ + "/moved.csv", dir_ + "/run.csv.1", dir_ + "/kept.csv", beside[0]}) {
        EXPECT_EQ(csv_lines(read_file(file)).at(0).substr(0, 5), "time,") << file;
        EXPECT_GE(rows_in(file), 1) << file;
        rows += rows_in(file);
    }
    const std::string said = read_file(dir_ + "/stderr");
    EXPECT_NE(said.find("ohmlog: " + std::to_string(rows) + " readings in "), std::string::npos)
        << said;
    EXPECT_NE(read_file(dir_ + "/run.svg").find(">" + std::to_string(rows) + " readings over"),
              std::string::npos);
    for (const std::string& line :
         {csv + " was moved or removed; the rows go on in a new file at its path\n",
          csv +
              " was replaced by a file that ohmlog did not write, which is left as it is; the "
              "rows go on in " +
              beside[0] + "\n"}) {
        EXPECT_EQ(count_of(said, "ohmlog: " + line), 1) << line << said;
    }
}

// logrotate's copytruncate: the file cut to nothing gets its header before the next row. A
// pipe as the CSV is awaited with no file made yet, stays open at SIGUSR1, its reader gets the
// rows, and SIGTERM ends the run.
TEST_F(OhmlogTest, ACsvCutToNothingAndAPipeAtSigusr1)
{
    SimMeter meter;
    const std::string csv = dir_ + "/run.csv";
    Launch launch = ohmlog_launch({"-i", "0.3", "-o", csv, meter.path()});
    launch.stderr_path = dir_ + "/stderr";
    BackgroundProcess log(launch);
    wait_for([&] { return rows_in(csv) >= 2; });
    std::filesystem::copy_file(csv, dir_ + "/run.csv.1");
    std::filesystem::resize_file(csv, 0);
    wait_for([&] { return rows_in(csv) >= 1; });
    kill(log.pid(), SIGTERM);
    EXPECT_EQ(log.wait(15000), 0);
    for (const std::string& file : {csv, dir_ + "/run.csv.1"}) {
        const std::vector<std::string> rows = csv_lines(read_file(file));
        ASSERT_GE(rows.size(), 2u) << file;
        EXPECT_EQ(rows[0], HEADER.substr(0, HEADER.size() - 2)) << file;
    }
    EXPECT_NE(read_file(launch.stderr_path)
                  .find("ohmlog: " + csv + " was emptied; its header goes before the next row\n"),
              std::string::npos);

    const std::string fifo = dir_ + "/rows";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    BackgroundProcess into_pipe(
        ohmlog_launch({"-i", "0.3", "-o", fifo, "--plot", dir_ + "/p.svg", meter.path()}));
    const std::string wchan = "/proc/" + std::to_string(into_pipe.pid()) + "/wchan";
    wait_for([&] { return read_file(wchan) == "wait_for_partner"; });
    EXPECT_TRUE(files_matching(dir_, ".part").empty());
    Launch cat;
    cat.argv = {"/bin/cat", fifo};
    BackgroundProcess reader(cat);
    EXPECT_EQ(reader.read_line(5000).substr(0, 5), "time,");
    EXPECT_NE(reader.read_line(5000).find(",ok,"), std::string::npos);
    kill(into_pipe.pid(), SIGUSR1);
    EXPECT_NE(reader.read_line(5000).find(",ok,"), std::string::npos);
    EXPECT_NE(reader.read_line(5000).find(",ok,"), std::string::npos);
    kill(into_pipe.pid(), SIGTERM);
    EXPECT_EQ(into_pipe.wait(10000), 0);
}

// A rotation's SIGUSR1 never ends ohmlog, from its start: here while it reads its file of
// options, or the file of --from, from a FIFO; SIGTERM while the port opens leaves the files as
// they were. Started with standard error closed, ohmlog's messages and its commands' output never
// go into the rows; with standard output closed, rows for it are refused.
TEST_F(OhmlogTest, SigusrOneFromTheStartAndStandardErrorClosed)
{
    SimMeter meter;
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const auto pipe_ended = std::signal(SIGPIPE, SIG_IGN);
    for (const auto& [option, text] : std::vector<std::pair<std::string, std::string>>{
             {"--check-config", "meter U=" + meter.path() + "\n"},
             {"--config", "meter U=" + meter.path() + "\ncount 1\n"},
             {"--from", HEADER + ROW_AT_10}}) {
        BackgroundProcess early(ohmlog_launch({option, fifo}));
        int writer = -1;
        wait_for([&] { return (writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; });
        ASSERT_GE(writer, 0) << option;
        kill(early.pid(), SIGUSR1);
        EXPECT_EQ(write(writer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(writer);
        early.read_rest(10000);
        EXPECT_EQ(early.wait(10000), 0) << option;
    }
    std::signal(SIGPIPE, pipe_ended);
    // The port's opening held by the shim's log, a FIFO.
    Launch opening =
        ohmlog_launch({"-o", dir_ + "/early.csv", "--plot", dir_ + "/early.svg", meter.path()});
    opening.environment = {"LD_PRELOAD=" OHM_PRELOAD_FIRST OHM_LINE_SHIM, "OHM_LINE_LOG=" + fifo,
                           "OHM_LINE_STATE_DIR=" + dir_ + "/lines"};
    std::filesystem::create_directory(dir_ + "/lines");
    BackgroundProcess opened(opening);
    wait_for([&] { return !files_in(dir_ + "/lines").empty(); });
    kill(opened.pid(), SIGTERM);
    const int reader = open(fifo.c_str(), O_RDWR); // not blocking, and holding it open
    EXPECT_EQ(opened.wait(10000), 0);
    close(reader);
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/early.csv"));
    EXPECT_TRUE(files_matching(dir_, ".part").empty());

    const std::string csv = dir_ + "/run.csv";
    Launch closed = ohmlog_launch({"-n", "2", "-o", csv, "--alarm", "V<0", "--on-alarm",
                                   "echo said; echo told >&2", meter.path()});
    closed.argv.insert(closed.argv.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&-"});
    EXPECT_EQ(run_process(closed).exit_status, 0);
    EXPECT_EQ(count_of(read_file(csv), "\n"), 3) << "the header and two rows: " << read_file(csv);
    Launch out_closed = ohmlog_launch({"-n", "1", meter.path()});
    out_closed.argv.insert(out_closed.argv.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" >&-"});
    const ProcessResult lost = run_process(out_closed);
    EXPECT_EQ(lost.exit_status, 1);
    EXPECT_NE(lost.err.find("ohmlog: cannot write the rows: standard output is closed"),
              std::string::npos);
}

// One writer a file: a second run naming the CSV or the plot of a run under way is refused,
// naming the process that writes it; a temporary plot that a killed run left is removed and
// said, one that a live run writes is not.
TEST_F(OhmlogTest, OneRunWritesAFile)
{
    SimMeter meter;
    SimMeter other({"--reading", "DC  1.502   V"});
    const std::string csv = dir_ + "/run.csv";
    const std::string plot = dir_ + "/run.svg";
    BackgroundProcess first(
        ohmlog_launch({"-i", "0.2", "-o", csv, "--plot", plot, "--append", meter.path()}));
    wait_for([&] { return count_of(read_file(csv), ",ok,") >= 1; });
    const std::string writes =
        ": another ohmlog, process " + std::to_string(first.pid()) + ", writes it\n";
    const ProcessResult rows = run_ohmlog({"-n", "2", "-o", csv, "--append", other.path()});
    EXPECT_EQ(rows.exit_status, 1);
    EXPECT_EQ(rows.err, "ohmlog: cannot write " + csv + writes);
    const std::string left = plot + ".4194305.part";
    write_file(left, "");
    const ProcessResult drawn =
        run_ohmlog({"-n", "2", "-o", dir_ + "/other.csv", "--plot", plot, other.path()});
    EXPECT_EQ(drawn.exit_status, 1);
    EXPECT_EQ(drawn.err, "ohmlog: removed " + left +
                             ", left by a run that ended as it wrote it\nohmlog: cannot write " +
                             plot + writes);
    kill(first.pid(), SIGTERM);
    EXPECT_EQ(first.wait(15000), 0);
    EXPECT_EQ(files_in(dir_), (std::vector<std::string>{"run.csv", "run.svg"}));
    EXPECT_EQ(count_of(read_file(csv), "DC  1.502"), 0) << "the second meter's rows";
}

// nohup and background jobs ignore SIGHUP and SIGINT for ohmlog: they stay ignored. SIGTERM
// blocked by the parent ends the run all the same.
TEST_F(OhmlogTest, SignalsIgnoredOnEntryStayIgnored)
{
    SimMeter meter;
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    BackgroundProcess blocked(ohmlog_launch({"-i", "0.3", meter.path()}));
    pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
    EXPECT_EQ(blocked.read_line(5000).substr(0, 5), "time,");
    kill(blocked.pid(), SIGTERM);
    EXPECT_EQ(blocked.wait(10000), 0);
    Launch launch = ohmlog_launch({"-n", "4", "-i", "0.3", meter.path()});
    launch.argv.insert(launch.argv.begin(),
                       {"/bin/sh", "-c", "trap '' HUP INT; exec \"$0\" \"$@\""});
    BackgroundProcess log(launch);
    EXPECT_EQ(log.read_line(5000).substr(0, 5), "time,");
    EXPECT_NE(log.read_line(5000).find(",ok,"), std::string::npos);
    kill(log.pid(), SIGHUP);
    kill(log.pid(), SIGINT);
    EXPECT_EQ(csv_lines(log.read_rest(10000)).size(), 3u) << "the run went on to its count";
    EXPECT_EQ(log.wait(5000), 0);
}

// A standard output whose reader stalled: SIGTERM still ends the run within seconds, with
// its plot and summary, and says that rows were not written.
TEST_F(OhmlogTest, AnOutputNobodyReadsDoesNotHoldTheEnd)
{
    SimMeter meter({"--char-ms", "0", "--delay", "0"});
    const std::string fifo = dir_ + "/rows";
    const int reader = open_stalled_pipe(fifo);
    ASSERT_GE(reader, 0);
    Launch launch = ohmlog_launch({"--plot", dir_ + "/run.svg", meter.path()});
    launch.stdout_path = fifo;
    launch.stderr_path = dir_ + "/stderr";
    BackgroundProcess log(launch);
    ASSERT_TRUE(writer_blocked(reader));
    const double stop = monotonic_seconds();
    kill(log.pid(), SIGTERM);
    EXPECT_EQ(log.wait(10000), 1);
    EXPECT_LT(seconds_since(stop), 8.0) << "2 s of grace for the reader";
    close(reader);
    const std::string said = read_file(dir_ + "/stderr");
    EXPECT_NE(said.find("ohmlog: cannot write the output: nothing reads it; the rows from here on "
                        "are not written\n"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find(" readings in "), std::string::npos) << said;
    EXPECT_NE(read_file(dir_ + "/run.svg").find("</svg>"), std::string::npos);
    EXPECT_EQ(files_in(dir_), (std::vector<std::string>{"rows", "run.svg", "stderr"}));
}

// A folder made read-only during the run: the plot cannot be put in place, and the message
// says why and where the finished plot is.
TEST_F(OhmlogTest, APlotThatCannotBePutInPlaceSaysWhereItIs)
{
    SimMeter meter;
    const std::string folder = dir_ + "/plots";
    std::filesystem::create_directory(folder);
    Launch launch =
        ohmlog_launch({"-n", "3", "-i", "0.3", "--plot", folder + "/run.svg", meter.path()});
    launch.stderr_path = dir_ + "/stderr";
    BackgroundProcess log(launch);
    EXPECT_EQ(log.read_line(5000).substr(0, 5), "time,");
    // A mount of the folder on itself, made read-only: the temporary plot, opened before, is
    // still written.
    Launch read_only;
    read_only.argv = {"/bin/sh", "-c",
                      "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\"", folder};
    ASSERT_EQ(run_process(read_only).exit_status, 0);
    EXPECT_EQ(log.wait(10000), 1);
    const std::string part = folder + "/run.svg." + std::to_string(log.pid()) + ".part";
    EXPECT_NE(read_file(dir_ + "/stderr")
                  .find("ohmlog: cannot put the plot in place as " + folder +
                        "/run.svg: Read-only file system; it is in " + part + "\n"),
              std::string::npos)
        << read_file(dir_ + "/stderr");
    EXPECT_NE(read_file(part).find("</svg>"), std::string::npos);
    umount2(folder.c_str(), MNT_DETACH);
}

// A port not there at the start, with --wait-for-port, is waited for as a lost one; a service
// manager's socket hears READY=1 before it comes, the watchdog at its pace, the state, the stop.
TEST_F(OhmlogTest, APortWaitedForAndAServiceManagerTold)
{
    SimMeter meter({"--link", dir_ + "/meter"});
    meter.toggle_line();
    wait_for([&] { return !std::filesystem::exists(dir_ + "/meter"); });
    const int manager = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = dir_ + "/notify";
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(manager, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    Launch launch = ohmlog_launch({"--wait-for-port", "-n", "6", "-i", "0.3", dir_ + "/meter"});
    // Standard error is the journal's stream, which takes each line's priority from its prefix.
    launch.stderr_path = dir_ + "/stderr";
    write_file(launch.stderr_path, "");
    struct stat journal {};
    stat(launch.stderr_path.c_str(), &journal);
    const std::string stream =
        std::to_string(journal.st_dev) + ":" + std::to_string(journal.st_ino);
    launch.environment = {"NOTIFY_SOCKET=" + socket_path, "WATCHDOG_USEC=1000000",
                          "JOURNAL_STREAM=" + stream};
    BackgroundProcess log(launch);
    std::vector<std::pair<double, std::string>> heard;
    std::atomic<bool> listening{true};
    std::thread listener([&] {
        char datagram[4096];
        while (listening) {
            pollfd ready{manager, POLLIN, 0};
            if (poll(&ready, 1, 50) == 1) {
                const ssize_t size = recv(manager, datagram, sizeof datagram, 0);
                heard.emplace_back(
                    monotonic_seconds(),
                    std::string(datagram, static_cast<std::size_t>(std::max<ssize_t>(size, 0))));
            }
        }
    });
    EXPECT_EQ(log.read_line(5000).substr(0, 5), "time,");
    EXPECT_EQ(fields_after_time(log.read_line(5000)), ",,,,,port-lost,\r");
    meter.toggle_line();
    const std::vector<std::string> rows = csv_lines(log.read_rest(15000));
    EXPECT_EQ(log.wait(5000), 0);
    listening = false;
    listener.join();
    close(manager);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(fields_after_time(rows[4]), OK_ROW);
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.front().second, "READY=1");
    EXPECT_EQ(heard.back().second, "STOPPING=1");
    double last_ping = heard.front().first;
    int pings = 0;
    bool status = false;
    for (const auto& [when, state] : heard) {
        if (state == "WATCHDOG=1") {
            EXPECT_LT(when - last_ping, 1.0) << "within the interval asked for";
            last_ping = when;
            ++pings;
        }
        status = status || std::regex_match(state, std::regex("STATUS=\\d readings; " + dir_ +
                                                              "/meter (-|port lost|-842 mV)"));
    }
    EXPECT_GE(pings, static_cast<int>(heard.back().first - heard.front().first) * 2 - 1);
    EXPECT_TRUE(status);
    EXPECT_EQ(read_file(dir_ + "/stderr")
                  .rfind("<4>ohmlog: cannot open " + dir_ + "/meter yet: no such device\n", 0),
              0u)
        << read_file(dir_ + "/stderr");
    Launch elsewhere = ohmlog_launch({"-n", "1", "/dev/ttyUSB9"});
    elsewhere.environment = {"JOURNAL_STREAM=" + stream};
    EXPECT_EQ(run_process(elsewhere).err, "ohmlog: cannot open /dev/ttyUSB9: no such device\n")
        << "standard error is not that stream";
}

// --- Paths that are no plain file, and runs appended to a file ---

mode_t type_of(const std::string& path)
{
    struct stat node {};
    return lstat(path.c_str(), &node) == 0 ? node.st_mode & S_IFMT : 0;
}

// An output that exists and is no regular file: a device or a pipe, also behind a link, is
// written into and stays what it was; a directory or a socket is refused before the meter is
// asked, naming it and why. A link to a plot is followed: the file it leads to is replaced.
TEST_F(OhmlogTest, AnOutputThatIsNoFileIsWrittenIntoOrRefused)
{
    SimMeter meter;
    const std::string nodes = make_temp_dir("ohm-nodes");
    // A null device of this test's own where the sandbox lets it make one.
    Launch make;
    make.argv = {"/bin/sh", "-c",
                 "cd \"$0\" && mkfifo fifo && mkdir dir && ln -s dir to-dir && "
                 "{ mknod null c 1 3 || ln -s /dev/null null; } && ln -s null to-null && python3 "
                 "-c 'import socket; socket.socket(socket.AF_UNIX).bind(\"socket\")'",
                 nodes};
    ASSERT_EQ(run_process(make).exit_status, 0);
    const std::string null = nodes + "/null";
    const std::string csv = dir_ + "/run.csv";
    const auto said = [](const std::string& node, const std::string& cause) {
        return "ohmlog: cannot write " + node + ": " + cause + "\n";
    };
    for (const auto& [option, path, cause] :
         {std::tuple<std::string, std::string, std::string>{"--plot", "dir", "is a directory"},
          {"--plot", "to-dir", "is a directory"},
          {"--plot", "socket", "is a socket"},
          {"-o", "dir", "is a directory"},
          {"-o", "socket", "is a socket"}}) {
        const std::string node = (std::filesystem::path(nodes) / path).string();
        std::vector<std::string> arguments = {"-n", "1", option, node};
        if (option == "--plot") {
            arguments.insert(arguments.end(), {"-o", csv});
        }
        arguments.push_back(meter.path());
        const ProcessResult refused = run_ohmlog(arguments);
        EXPECT_EQ(refused.exit_status, 1) << path;
        EXPECT_EQ(refused.err, said(node, cause));
    }
    const int pipe_reader = open((nodes + "/fifo").c_str(), O_RDWR | O_NONBLOCK);
    EXPECT_EQ(
        run_ohmlog({"-n", "1", "-o", nodes + "/fifo", "--plot", nodes + "/fifo", meter.path()})
            .exit_status,
        2);
    close(pipe_reader);
    EXPECT_EQ(meter.received(), "");
    EXPECT_EQ(files_in(dir_), std::vector<std::string>{});

    const ProcessResult into_null =
        run_ohmlog({"-n", "1", "-o", null, "--plot", nodes + "/to-null", meter.path()});
    EXPECT_EQ(into_null.exit_status, 0) << into_null.err;
    Launch reader;
    reader.argv = {"/bin/cat", nodes + "/fifo"};
    BackgroundProcess plot_reader(reader);
    const ProcessResult into_fifo =
        run_ohmlog({"-n", "1", "-o", csv, "--plot", nodes + "/fifo", meter.path()});
    EXPECT_EQ(into_fifo.exit_status, 0) << into_fifo.err;
    EXPECT_NE(plot_reader.read_rest(10000).find("</svg>"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_character_file(null));
    EXPECT_EQ(type_of(nodes + "/to-null"), static_cast<mode_t>(S_IFLNK));
    EXPECT_EQ(type_of(nodes + "/fifo"), static_cast<mode_t>(S_IFIFO));

    write_file(dir_ + "/old.svg", "old");
    std::filesystem::create_symlink(dir_ + "/old.svg", nodes + "/to-svg");
    const ProcessResult through_link =
        run_ohmlog({"-n", "1", "-o", csv, "--append", "--plot", nodes + "/to-svg", meter.path()});
    EXPECT_EQ(through_link.exit_status, 0) << through_link.err;
    EXPECT_EQ(type_of(nodes + "/to-svg"), static_cast<mode_t>(S_IFLNK));
    EXPECT_NE(read_file(dir_ + "/old.svg").find("</svg>"), std::string::npos);
    EXPECT_EQ(files_in(nodes), (std::vector<std::string>{"dir", "fifo", "null", "socket", "to-dir",
                                                         "to-null", "to-svg"}))
        << "no temporary plot left";

    // A pipe that takes the plot's name during the run is not replaced by the finished plot.
    BackgroundProcess late(ohmlog_launch({"-n", "2", "-i", "0.3", "-o", dir_ + "/late.csv",
                                          "--plot", nodes + "/late", meter.path()}));
    for (int waited = 0; count_of(read_file(dir_ + "/late.csv"), "\n") < 2 && waited < 500;
         ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    mkfifo((nodes + "/late").c_str(), 0600);
    EXPECT_EQ(late.wait(10000), 1);
    EXPECT_EQ(type_of(nodes + "/late"), static_cast<mode_t>(S_IFIFO));
    remove_tree(nodes);
}

// --from a stream: standard input ("-" or /dev/stdin), a pipe of the shell, a named FIFO, read
// once as it comes. A directory is refused with its cause, and no plot is written.
TEST_F(OhmlogTest, FromAStreamReadOnceAsItComes)
{
    const std::string csv =
        HEADER + ROW_AT_10 +
        "2026-12-08T10:00:01.000Z,1.000,DC,1.502,V,1.502,V,ok,DC  1.502   V\r\n";
    write_file(dir_ + "/run.csv", csv);
    mkfifo((dir_ + "/fifo").c_str(), 0600);
    const std::string plot = dir_ + "/run.svg";
    for (const std::string from : {"-", "/dev/stdin", "<(cat run.csv)", "fifo"}) {
        Launch launch = ohmlog_launch({});
        launch.argv = {"/bin/bash", "-c",
                       (from == "fifo" ? "cat run.csv > fifo & exec " : "exec ") + launch.argv[0] +
                           " --from " + from + " --plot run.svg --force"};
        launch.working_dir = dir_;
        launch.input = csv;
        const ProcessResult result = run_process(launch);
        EXPECT_EQ(result.exit_status, 0) << from << result.err;
        EXPECT_NE(result.err.find("ohmlog: 2 readings in 1.0 s"), std::string::npos)
            << from << result.err;
        EXPECT_NE(read_file(plot).find(">2 readings over 1.0 s<"), std::string::npos) << from;
    }
    const ProcessResult kept = run_ohmlog({"--from", dir_ + "/run.csv", "--plot", plot});
    EXPECT_EQ(kept.err, "ohmlog: " + plot + " exists; --force replaces it\n");
    std::filesystem::remove(plot);
    const ProcessResult directory = run_ohmlog({"--from", dir_, "--plot", plot});
    EXPECT_EQ(directory.exit_status, 1);
    EXPECT_EQ(directory.err, "ohmlog: cannot read " + dir_ + ": is a directory\n");
    const ProcessResult nothing =
        run_ohmlog({"--from", dir_ + "/run.csv", "/dev/null", "--plot", plot});
    EXPECT_EQ(nothing.exit_status, 1);
    EXPECT_EQ(nothing.err, "ohmlog: /dev/null:1: not a CSV that ohmlog wrote\n");
    EXPECT_FALSE(std::filesystem::exists(plot));
}

int traces_in(const std::string& svg)
{
    return count_of(svg, "<polyline") + count_of(svg, "<circle");
}

// Runs appended to one file are not joined by a line across the time between them: not in
// the plot of the appending run, nor in one drawn afterwards, nor on the page.
TEST_F(OhmlogTest, AppendedRunsAreNotJoined)
{
    SimMeter meter({"--reading", "DC  1.502   V"});
    const std::string csv = dir_ + "/run.csv";
    write_file(csv, HEADER + ROW_AT_10 +
                        "2026-12-08T10:00:01.000Z,1.000,DC,1.501,V,1.501,V,ok,DC  1.501   V\r\n");
    const ProcessResult appended =
        run_ohmlog({"-n", "2", "-o", csv, "--append", "--plot", dir_ + "/run.svg", meter.path()});
    EXPECT_EQ(appended.exit_status, 0) << appended.err;
    EXPECT_EQ(traces_in(read_file(dir_ + "/run.svg")), 2);
    EXPECT_EQ(run_ohmlog({"--from", csv, "--plot", dir_ + "/again.svg"}).exit_status, 0);
    EXPECT_EQ(traces_in(read_file(dir_ + "/again.svg")), 2);
}

// --- Alarms and the commands they start ---

// Polls the file until it holds `part` `times` times, for at most 20 s.
bool wait_for_text(const std::string& path, const std::string& part, int times = 1)
{
    const double start = monotonic_seconds();
    while (count_of(read_file(path), part) < times && seconds_since(start) < 20.0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return count_of(read_file(path), part) >= times;
}

// The processes of the group that have not ended (a killed one may wait to be reaped).
int live_processes_of_group(const std::string& group)
{
    int live = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string stat = read_file(entry.path().string() + "/stat");
        std::istringstream fields(stat.substr(std::min(stat.rfind(") ") + 1, stat.size())));
        std::string state;
        std::string parent;
        std::string process_group;
        fields >> state >> parent >> process_group;
        live += process_group == group && state != "Z" ? 1 : 0;
    }
    return live;
}

// A command reports what it inherited, then hangs with a child in its group, or kills itself
// on a clear: its output goes to standard error, never into the rows; it has no descriptor of
// ohmlog's but the three, no signal ignored or blocked, no password, a process group of its own
// and its value as the CSV writes it. Its time limit ends it with its group; at the end of the
// run the one running is ended too and those waiting are dropped, and ohmlog exits soon.
TEST_F(OhmlogTest, AnAlarmCommandGetsACleanProcessAndATimeLimit)
{
    SimMeter meter({"--reading", "DC  0.025  mA", "--reading", "DC  0.500  mA"});
    const std::string command =
        "if [ $OHM_STATE = cleared ]; then kill -KILL $$; fi; ls -l /proc/$$/fd; grep -E "
        "'^Sig(Ign|Blk)' /proc/self/status; echo \"value $OHM_VALUE password "
        "${OHM_MQTT_PASSWORD-unset} group $(cut -d' ' -f5 /proc/$$/stat) of $$\"; echo $$ >> " +
        dir_ + "/groups; sleep 60 & exec sleep 61";
    Launch launch = ohmlog_launch({"--serve", "127.0.0.1:0", "--alarm", "A<100uA", "--on-alarm",
                                   command, "--on-alarm-timeout", "3", meter.path()});
    launch.environment = {"OHM_MQTT_PASSWORD=secret"};
    launch.input = "for ohmlog alone\n";
    launch.stderr_path = dir_ + "/stderr";
    BackgroundProcess log(launch);
    EXPECT_TRUE(wait_for_text(launch.stderr_path, "was killed by signal 9\n"));
    const double stop = monotonic_seconds();
    kill(log.pid(), SIGTERM);
    const std::vector<std::string> rows = csv_lines(log.read_rest(10000));
    EXPECT_EQ(log.wait(10000), 0);
    EXPECT_LT(seconds_since(stop), 10.0) << "within 3 s in the benchmark";
    ASSERT_GT(rows.size(), 2u);
    for (std::size_t k = 1; k < rows.size(); ++k) {
        EXPECT_NE(rows[k].find(",ok,DC  0."), std::string::npos) << rows[k];
    }
    const std::string said = read_file(launch.stderr_path);
    std::set<std::string> descriptors;
    const std::regex descriptor(R"( (\d+) -> (\S+)\n)");
    for (auto at = std::sregex_iterator(said.begin(), said.end(), descriptor);
         at != std::sregex_iterator(); ++at) {
        descriptors.insert((*at)[1].str() + " " + (*at)[2].str());
    }
    EXPECT_EQ(descriptors, (std::set<std::string>{"0 /dev/null", "1 " + launch.stderr_path,
                                                  "2 " + launch.stderr_path}))
        << said;
    EXPECT_EQ(count_of(said, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n"), 2) << said;
    EXPECT_TRUE(
        std::regex_search(said, std::regex(R"(value 0.000025 password unset group (\d+) of \1\n)")))
        << said;
    const std::string rule = "ohmlog: the command of the alarm A<100uA ";
    for (const std::string& line :
         {rule + "took longer than 3 s and was ended, with the processes it started\n",
          rule + "was killed by signal 9\n",
          rule + "was still running 2 s after the end of the run and was ended, with the "
                 "processes it started\n"}) {
        EXPECT_EQ(count_of(said, line), 1) << line << said;
    }
    EXPECT_TRUE(std::regex_search(
        said,
        std::regex(
            R"(ohmlog: the alarm A<100uA: \d+ commands? not started at the end of the run\n)")))
        << said;
    std::istringstream groups(read_file(dir_ + "/groups"));
    int groups_ended = 0;
    for (std::string group; groups >> group; ++groups_ended) {
        // An ended group's last processes may still be on their way out.
        wait_for([&group] { return live_processes_of_group(group) == 0; });
        EXPECT_EQ(live_processes_of_group(group), 0) << "group " << group;
    }
    EXPECT_EQ(groups_ended, 2);
}

// A rule that flaps faster than its command runs, while its first command waits: the oldest
// waiting events are dropped and counted, so that the commands run last are those of the
// latest events, in order, and the last one that of the rule's final state.
TEST_F(OhmlogTest, AFlappingAlarmDropsItsOldestEvents)
{
    // Some 72 events, each with a value of its own; the line closes after the last of them.
    std::vector<std::string> options = {"--char-ms", "0", "--delay", "0", "--hangup-after", "74"};
    for (int k = 0; k < 74; ++k) {
        const std::string digits = std::to_string(100 + std::min(k, 72) / 2).substr(1);
        options.insert(options.end(), {"--reading", (k % 2 == 0 && k < 72 ? "DC  2.9" : "DC  3.2") +
                                                        digits + "   V"});
    }
    SimMeter meter(options);
    const std::string go = dir_ + "/go";
    ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
    const std::string ran = dir_ + "/ran";
    Launch launch = ohmlog_launch(
        {"--alarm", "V<3.0", "--on-alarm",
         "[ -e " + ran + " ] || cat " + go + "; echo $OHM_STATE: $OHM_VALUE >> " + ran,
         meter.path()});
    launch.stderr_path = dir_ + "/stderr";
    BackgroundProcess log(launch);
    EXPECT_TRUE(wait_for_text(launch.stderr_path, "waiting for it to come back"));
    int fifo = -1;
    for (const double start = monotonic_seconds(); fifo < 0 && seconds_since(start) < 10.0;) {
        fifo = open(go.c_str(), O_WRONLY | O_NONBLOCK);
        std::this_thread::sleep_for(std::chrono::milliseconds(fifo < 0 ? 20 : 0));
    }
    ASSERT_GE(fifo, 0) << "the first command waits for the go";
    close(fifo);
    EXPECT_TRUE(wait_for_text(ran, "\n", 65));
    kill(log.pid(), SIGTERM);
    log.read_rest(10000);
    EXPECT_EQ(log.wait(10000), 0);
    const std::string said = read_file(launch.stderr_path);
    std::vector<std::string> events;
    const std::regex event(R"(Z alarm V<3\.0 (\w+: )\S+ (\S+) V\n)");
    for (auto at = std::sregex_iterator(said.begin(), said.end(), event);
         at != std::sregex_iterator(); ++at) {
        events.push_back((*at)[1].str() + (*at)[2].str());
    }
    std::vector<std::string> runs;
    std::istringstream ran_lines(read_file(ran));
    for (std::string line; std::getline(ran_lines, line);) {
        runs.push_back(line);
    }
    ASSERT_GT(events.size(), 65u) << "more than wait";
    ASSERT_EQ(runs.size(), 65u) << "the first, then the 64 that wait";
    EXPECT_EQ(std::vector<std::string>(runs.begin() + 1, runs.end()),
              std::vector<std::string>(events.end() - 64, events.end()));
    const std::string rises = said.substr(said.find("  alarm V<3.0: raised "));
    EXPECT_EQ(count_of(rises, "Z ("), 20) << "the first 20 rises kept with their times";
    EXPECT_EQ(rises.substr(rises.find('\n') - 5, 5), ", ...");
    EXPECT_NE(said.find("ohmlog: the alarm V<3.0: its " + std::to_string(events.size() - 65) +
                        " oldest waiting events dropped while its command was busy\n"),
              std::string::npos)
        << said;
}

// With -i 2.5, a port away for about a second: the loss ends when the port is back, not at the
// next reading, so lost>1.8s never rises and the summary counts the second.
TEST_F(OhmlogTest, ALostPortRuleEndsWhenThePortIsBack)
{
    SimMeter meter({"--link", dir_ + "/meter"});
    Launch launch =
        ohmlog_launch({"-n", "3", "-i", "2.5", "--alarm", "lost>1.8s", dir_ + "/meter"});
    launch.stderr_path = dir_ + "/stderr";
    BackgroundProcess log(launch);
    EXPECT_EQ(log.read_line(5000).substr(0, 4), "time");
    EXPECT_NE(log.read_line(5000).find(",ok,"), std::string::npos);
    meter.toggle_line();
    EXPECT_NE(log.read_line(5000).find(",port-lost,"), std::string::npos);
    meter.toggle_line();
    EXPECT_NE(log.read_line(5000).find(",ok,"), std::string::npos);
    EXPECT_EQ(log.wait(10000), 0);
    const std::string said = read_file(launch.stderr_path);
    EXPECT_EQ(said.find(" alarm lost>1.8s raised"), std::string::npos) << said;
    EXPECT_NE(said.find("  alarm lost>1.8s: never raised\n"), std::string::npos) << said;
    const std::smatch away = [&said] {
        std::smatch match;
        std::regex_search(said, match, std::regex(R"(port lost 1 time, (\d+\.\d) s without it)"));
        return match;
    }();
    ASSERT_EQ(away.size(), 2u) << said;
    EXPECT_LT(std::stod(away[1].str()), 1.8)
        << "back after about a second, not at the next reading";
}

// --- Meters that never go quiet, power over the run's pace, the plot's clock ---

// Once the meter has shown that nothing follows its replies, no request waits for a quiet
// character: a ready meter is read as fast as it answers.
TEST_F(OhmlogTest, AReadyMeterIsAskedAgainAsSoonAsItHasAnswered)
{
    SimMeter meter({"--gap-log", dir_ + "/gaps"});
    EXPECT_EQ(run_ohmlog({"-n", "12", meter.path()}).exit_status, 0);
    std::istringstream lines(read_file(dir_ + "/gaps"));
    std::vector<double> gaps{std::istream_iterator<double>(lines), {}};
    ASSERT_EQ(gaps.size(), 11u);
    // A reading a busy machine made look unusual is checked by a quiet wait: most are not.
    std::sort(gaps.begin(), gaps.end());
    EXPECT_LT(gaps[3], 8.0) << "ms from a reply to the next request, less than half a character";
}

// Beside a ready meter, one that floods its line and one that chatters at 600 baud, both with
// no line end ever: the ready meter's rows reach the file as they come, the others still get
// rows (garbled, with the bytes that came, cut short), and SIGTERM ends the run with its
// summary and plot.
TEST_F(OhmlogTest, MetersThatNeverGoQuietHoldUpNothing)
{
    SimMeter ready;
    SimMeter flood({"--stream", "--reading", "xxxxxxxxxxxxx", "--cut", "13", "--char-ms", "0"});
    SimMeter chatter({"--stream", "--reading", "xxxxxxxxxxxxx", "--cut", "13"});
    const std::string csv = dir_ + "/run.csv";
    Launch launch = ohmlog_launch({"-o", csv, "--plot", dir_ + "/run.svg", "H=" + ready.path(),
                                   "F=" + flood.path(), "C=" + chatter.path()});
    launch.stderr_path = dir_ + "/stderr";
    BackgroundProcess log(launch);
    const auto rows_of = [&](char meter) {
        std::vector<std::string> rows;
        for (const std::string& row : csv_lines(read_file(csv))) {
            if (row.size() > 2 && row.substr(row.size() - 2) == std::string(",") + meter) {
                rows.push_back(row);
            }
        }
        return rows;
    };
    const double start = monotonic_seconds();
    while ((rows_of('F').size() < 2 || rows_of('C').size() < 2) && seconds_since(start) < 15) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_GE(rows_of('H').size(), 4u);
    kill(log.pid(), SIGTERM);
    const double stop = monotonic_seconds();
    EXPECT_EQ(log.wait(10000), 0);
    EXPECT_LT(seconds_since(stop), 10.0) << "within 2 s in the benchmark";
    for (const char meter : {'F', 'C'}) {
        const std::vector<std::string> rows = rows_of(meter);
        ASSERT_GE(rows.size(), 2u) << meter;
        for (const std::string& row : rows) {
            EXPECT_TRUE(std::regex_search(row, std::regex(",,,,,,garbled,x{13,64},.$"))) << row;
        }
    }
    EXPECT_NE(read_file(dir_ + "/run.svg").find("</svg>"), std::string::npos);
    EXPECT_NE(read_file(dir_ + "/stderr").find("  C (" + chatter.path() + "): "),
              std::string::npos);
}

// "energy 3.417 mWh" as watt hours (or "charge ..." as ampere hours).
double integral_said(const std::string& said, const std::string& what)
{
    std::smatch found;
    EXPECT_TRUE(std::regex_search(said, found, std::regex(what + " ([\\d.]+) ([mu]?)"))) << said;
    const std::string prefix = found.size() > 2 ? found[2].str() : "";
    return std::stod(found.size() > 1 ? found[1].str() : "0") * (prefix == "m"   ? 1e-3
                                                                 : prefix == "u" ? 1e-6
                                                                                 : 1.0);
}

// Energy and charge at ohmlog(1)'s own pace, readings more than 2 s apart, as the run counts
// them and as --from counts them again from its CSV, whatever the order of its rows; and when
// nothing could be joined, the summary says why.
TEST_F(OhmlogTest, PowerAtTheRunsPaceAndInAnyRowOrder)
{
    SimMeter volts({"--reading", "DC  12.00   V"});
    SimMeter amperes({"--reading", "DC  0.500   A"});
    const std::string csv = dir_ + "/run.csv";
    const ProcessResult run = run_ohmlog({"-n", "2", "-i", "2.05", "--power", "U,I", "-o", csv,
                                          "U=" + volts.path(), "I=" + amperes.path()});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const std::vector<std::string> rows = csv_lines(read_file(csv));
    ASSERT_EQ(rows.size(), 5u);
    std::vector<std::string> u_rows;
    std::vector<std::string> i_rows;
    for (std::size_t k = 1; k < rows.size(); ++k) {
        (rows[k].back() == 'U' ? u_rows : i_rows).push_back(rows[k]);
    }
    ASSERT_EQ(u_rows.size(), 2u);
    // The power at the volt readings' times, the charge at the ampere readings'.
    const double u_step_s = elapsed_of(u_rows[1]) - elapsed_of(u_rows[0]);
    const double i_step_s = elapsed_of(i_rows[1]) - elapsed_of(i_rows[0]);
    EXPECT_NEAR(integral_said(run.err, "energy"), 6.0 * u_step_s / 3600.0, 6.0 * u_step_s / 3.6e6);
    EXPECT_NEAR(integral_said(run.err, "charge"), 0.5 * i_step_s / 3600.0, 0.5 * i_step_s / 3.6e6);
    const ProcessResult again = run_ohmlog({"--from", csv, "--power", "U,I"});
    EXPECT_NEAR(integral_said(again.err, "energy"), integral_said(run.err, "energy"),
                integral_said(run.err, "energy") / 1000.0);
    EXPECT_NEAR(integral_said(again.err, "charge"), integral_said(run.err, "charge"),
                integral_said(run.err, "charge") / 1000.0);
    const std::string power_line = again.err.substr(again.err.find("  power (U x I)"));
    for (const auto& order : {std::vector<std::string>{i_rows[0], i_rows[1], u_rows[0], u_rows[1]},
                              {u_rows[0], u_rows[1], i_rows[0], i_rows[1]}}) {
        std::string grouped = rows[0] + "\r\n";
        for (const std::string& row : order) {
            grouped += row + "\r\n";
        }
        write_file(csv, grouped);
        const ProcessResult read = run_ohmlog({"--from", csv, "--power", "U,I"});
        EXPECT_EQ(read.err.substr(read.err.find("  power (U x I)")), power_line) << grouped;
    }
    write_file(csv, rows[0] + "\r\n" + u_rows[0] + "\r\n" + i_rows[0] + "\r\n");
    const ProcessResult lone = run_ohmlog({"--from", csv, "--power", "U,I"});
    EXPECT_NE(lone.err.find("    charge 0 Ah (nothing integrated: only one reading)\n"),
              std::string::npos)
        << lone.err;
    EXPECT_NE(lone.err.find("; energy 0 Wh (nothing integrated: only one reading)\n"),
              std::string::npos);
}

// The energy and charge of steady readings by hand, from the CSV of a run at -i 0.5 with U
// (12 V) and I (0.5 A): 6 W between two U readings when they, the I readings taken with them
// and those between are all ok DC ones; 0.5 A between two I readings in a row that are.
std::pair<double, double> steady_energy_and_charge(const std::vector<std::string>& rows)
{
    std::vector<std::pair<double, bool>> volts;
    std::vector<std::pair<double, bool>> amperes;
    for (const std::string& row : rows) {
        const bool of_u = row.back() == 'U';
        const bool ok = fields_after_time(row).rfind("DC,", 0) == 0 &&
                        row.find(of_u ? ",V,ok," : ",A,ok,") != std::string::npos;
        (of_u ? volts : amperes).emplace_back(elapsed_of(row), ok);
    }
    double energy = 0.0;
    double charge = 0.0;
    for (std::size_t k = 1; k < std::max(volts.size(), amperes.size()); ++k) {
        const auto joined = [k](const auto& series) {
            return k < series.size() && series[k - 1].second && series[k].second;
        };
        const auto amperes_ok = [&] {
            return std::all_of(amperes.begin(), amperes.end(), [&](const auto& a) {
                return a.first < volts[k - 1].first - 0.25 || a.first > volts[k].first + 0.25 ||
                       a.second;
            });
        };
        energy += joined(volts) && amperes_ok() ? 6.0 * (volts[k].first - volts[k - 1].first) : 0.0;
        charge += joined(amperes) ? 0.5 * (amperes[k].first - amperes[k - 1].first) : 0.0;
    }
    return {energy / 3600.0, charge / 3600.0};
}

// Energy and charge the same live, from the CSV with --from and by hand, whichever meter is
// named first, with overloads and readings of another quantity beside ok ones: a volt reading
// taken beside an overloaded current has no power, whatever the request order of the two.
TEST_F(OhmlogTest, EnergyAndChargeTheSameLiveFromTheCsvAndByHand)
{
    struct Case {
        std::vector<std::string> volts;
        std::vector<std::string> amperes;
        bool volts_first;
    };
    const std::vector<Case> cases = {
        {{"DC  12.00   V"}, {"DC  0.500   A", "DC  0.500   A", "DC   O.L   A"}, true},
        {{"DC  12.00   V"}, {"DC  0.500   A", "DC  0.500   A", "DC   O.L   A"}, false},
        {{"DC  12.00   V", "DC  12.00   V", "DC  12.00   V", "DC   O.L   V", "AC  12.00   V"},
         {"DC  0.500   A", "DC  0.500   A", "AC  0.500   A", "DC  0.500   A"},
         true},
    };
    std::vector<std::unique_ptr<SimMeter>> meters;
    const auto meter = [&meters](const std::string& name, const std::vector<std::string>& frames) {
        std::vector<std::string> options;
        for (const std::string& frame : frames) {
            options.insert(options.end(), {"--reading", frame});
        }
        return name + "=" + meters.emplace_back(std::make_unique<SimMeter>(options))->path();
    };
    std::vector<std::unique_ptr<BackgroundProcess>> runs;
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const std::string u = meter("U", cases[k].volts);
        const std::string i = meter("I", cases[k].amperes);
        Launch launch = ohmlog_launch({"-i", "0.5", "-n", "9", "--power", "U,I", "-o",
                                       dir_ + "/" + std::to_string(k) + ".csv",
                                       cases[k].volts_first ? u : i, cases[k].volts_first ? i : u});
        launch.stderr_path = dir_ + "/" + std::to_string(k) + ".err";
        runs.push_back(std::make_unique<BackgroundProcess>(launch));
    }
    for (std::size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE("case " + std::to_string(k));
        ASSERT_EQ(runs[k]->wait(30000), 0);
        const std::string csv = dir_ + "/" + std::to_string(k) + ".csv";
        const std::string live = read_file(dir_ + "/" + std::to_string(k) + ".err");
        const ProcessResult from = run_ohmlog({"--from", csv, "--power", "U,I"});
        std::vector<std::string> rows = csv_lines(read_file(csv));
        rows.erase(rows.begin());
        const auto [energy, charge] = steady_energy_and_charge(rows);
        EXPECT_GT(energy, 0.0);
        for (const char* what : {"energy", "charge"}) {
            EXPECT_EQ(integral_said(live, what), integral_said(from.err, what))
                << what << live << from.err;
            const double by_hand = what == std::string("energy") ? energy : charge;
            EXPECT_NEAR(integral_said(live, what), by_hand, by_hand / 2000.0)
                << what << live << read_file(csv);
        }
    }
}

// The plot's clock labels in the zone of the machine that draws it: across the two changes of
// daylight saving time of 2026 in Paris each tick a local time that occurred, at its place, the
// change said; over days the date where it changes, no two ticks alike; a file of a later day
// from its own first row.
TEST_F(OhmlogTest, ThePlotsClockAcrossDaylightSavingAndOverDays)
{
    const struct {
        const char* first; // the run's first and last rows: the axis spans them
        const char* last;
        const char* ticks; // "x label|..." under the first panel
        const char* title;
    } cases[] = {
        {"2026-10-25T00:00:00.000Z,0.000", "2026-10-25T03:00:00.000Z,10800.000",
         "100.0 02:00|205.0 02:30|310.0 02:00 CET|415.0 02:30 CET|520.0 03:00|625.0 03:30|"
         "730.0 04:00|",
         "local time (CEST, UTC+02:00, then CET, UTC+01:00), 2026-10-25"},
        {"2026-03-29T00:00:00.000Z,0.000", "2026-03-29T03:00:00.000Z,10800.000",
         "100.0 01:00|205.0 01:30|310.0 03:00 CEST|415.0 03:30|520.0 04:00|625.0 04:30|"
         "730.0 05:00|",
         "local time (CET, UTC+01:00, then CEST, UTC+02:00), 2026-03-29"},
        {"2026-12-08T09:00:00.000Z,0.000", "2026-12-11T09:00:00.000Z,259200.000",
         "117.5 12:00|222.5 Dec 09|327.5 Dec 09 12:00|432.5 Dec 10|537.5 Dec 10 12:00|"
         "642.5 Dec 11|",
         "local time (CET, UTC+01:00), 2026-12-08"},
        // The date of the local clock, a day after that of UTC.
        {"2026-12-10T23:30:00.000Z,84600.000", "2026-12-11T02:30:00.000Z,95400.000",
         "100.0 00:30|205.0 01:00|310.0 01:30|415.0 02:00|520.0 02:30|625.0 03:00|730.0 03:30|",
         "local time (CET, UTC+01:00), 2026-12-11"},
        // Over midnight, no time twice: the date at midnight alone.
        {"2026-12-08T09:00:00.000Z,0.000", "2026-12-09T05:00:00.000Z,72000.000",
         "163.0 12:00|257.5 15:00|352.0 18:00|446.5 21:00|541.0 Dec 09|635.5 03:00|730.0 06:00|",
         "local time (CET, UTC+01:00), 2026-12-08"},
    };
    for (const auto& c : cases) {
        const std::string rest = ",DC,1.502,V,1.502,V,ok,DC  1.502   V\r\n";
        std::string rows = "time,elapsed_s,mode,reading,unit,value,base_unit,status,frame\r\n";
        rows.append(c.first).append(rest).append(c.last).append(rest);
        write_file(dir_ + "/run.csv", rows);
        Launch launch =
            ohmlog_launch({"--from", dir_ + "/run.csv", "--plot", dir_ + "/run.svg", "--force"});
        launch.environment = {"TZ=Europe/Paris"};
        EXPECT_EQ(run_process(launch).exit_status, 0);
        const std::string svg = read_file(dir_ + "/run.svg");
        std::string ticks;
        const std::regex tick(
            R"re(<text x="([\d.]+)" y="294.0" text-anchor="middle">([^<]*)</text>)re");
        for (std::sregex_iterator found(svg.begin(), svg.end(), tick), end; found != end; ++found) {
            ticks += (*found)[1].str() + " " + (*found)[2].str() + "|";
        }
        EXPECT_EQ(ticks, c.ticks) << c.first;
        EXPECT_NE(svg.find(">" + std::string(c.title) + "<"), std::string::npos) << c.first;
    }
}

} // namespace
