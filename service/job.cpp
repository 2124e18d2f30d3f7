// job.cpp - the names of states, kinds and printer states, and the JSON form
// of a job and of a printer as the service's doors give them.
#include <time.h>

#include <chrono>
#include <cstdio>

#include "service.h"
#include "texts.h"
#include "timeutil.h"

namespace dfserve {

// Milliseconds in the unit that isoTime() takes. system_clock follows the machine's clock and may
// jump when that is set, so a difference of two values is not an exact duration.
int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

namespace {

// Writes no terminator, and v must be below 100, or the first character is no digit. 7 gives "07".
void twoDigits(char *at, unsigned v) {
    at[0] = static_cast<char>('0' + v / 10);
    at[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

// The result is UTC. Within the range below it has exactly 24 characters, so such texts sort in
// order of time.
std::string isoTime(int64_t ms) {
    // a job's answer carries three of these: the day's date by arithmetic
    // (days since 1970 to the civil date, as in H. Hinnant's civil_from_days)
    // rather than gmtime_r and snprintf, for the years 1970 to 9999
    if (ms >= 0 && ms < 253402300800000) {  // 10000-01-01T00:00:00Z
        // 719468 is the number of days from 0000-03-01 to 1970-01-01. Years are counted from
        // March, which puts the leap day at the end of a year and keeps it out of the month
        // arithmetic.
        const int64_t z = ms / 86400000 + 719468, inDay = ms % 86400000;
        // 400 years have 146097 days. z is positive here, so plain division is enough. For ms = 0,
        // era is 4 and doe is 135080.
        const int64_t era = z / 146097, doe = z - era * 146097;
        // The terms take out the leap days before dividing by 365. For doe = 135080: (135080 - 92
        // + 3 - 0) / 365 gives 369.
        const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
        // doy counts from 1 March and mp from March as 0. The example goes on with doy 306 and mp
        // 10, which is January, and day 1.
        const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
        const unsigned day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
        const unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
        // January and February still belong to the March year before, so they get one more: 369 +
        // 1600 + 1 = 1970.
        const unsigned year = static_cast<unsigned>(yoe + era * 400 + (month <= 2 ? 1 : 0));
        const unsigned secs = static_cast<unsigned>(inDay / 1000), milli = static_cast<unsigned>(inDay % 1000);
        // The separators and the Z are in place already; only digits are written over the zeros.
        // 24 characters and the terminator fill the array.
        char b[25] = "0000-00-00T00:00:00.000Z";
        twoDigits(b, year / 100);
        twoDigits(b + 2, year % 100);
        twoDigits(b + 5, month);
        twoDigits(b + 8, day);
        // 45296 seconds give 12, 34 and 56.
        twoDigits(b + 11, secs / 3600);
        twoDigits(b + 14, secs / 60 % 60);
        twoDigits(b + 17, secs % 60);
        b[20] = static_cast<char>('0' + milli / 100);
        twoDigits(b + 21, milli % 100);
        return std::string(b, 24);
    }
    // From the year 10000 on the year takes five digits, for which the fixed template above has no
    // room.
    time_t s = static_cast<time_t>(ms / 1000);
    struct tm tm;
    gmtime_r(&s, &tm);
    char buf[64];
    snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
    return buf;
}

namespace {

struct StateName {
    JobState state;
    const char *name;
};
// One table serves both directions, so a name written by stateName() is read back by
// stateFromName(). Its order is also that of allStates().
const StateName kStates[] = {{JobState::Queued, "queued"},
                             {JobState::Running, "running"},
                             {JobState::Done, "done"},
                             {JobState::Failed, "failed"},
                             {JobState::Unknown, "unknown"},
                             {JobState::Withdrawn, "withdrawn"}};

struct KindName {
    JobKind kind;
    const char *name;
};
const KindName kKinds[] = {{JobKind::Receipt, "receipt"},   {JobKind::DailyReport, "daily-report"},
                           {JobKind::CashIn, "cash-in"},    {JobKind::CashOut, "cash-out"},
                           {JobKind::Display, "display"},   {JobKind::SetClock, "set-clock"},
                           {JobKind::Cancel, "cancel"},     {JobKind::Raw, "raw"}};

// 0 or less means that the moment has not come or was not set, and is shown as null.
Json timeOrNull(int64_t ms) { return ms > 0 ? Json(isoTime(ms)) : Json(nullptr); }

// A raw job's reply as it came; a daily report's or a cash job's figures
// (JSON in the same column) as "figures".
Json resultJson(const JobResult &r, JobKind kind) {
    Json res = {{"code", r.code},
                {"printerError", r.printerError},
                {"text", {{"en", r.textEn}, {"pl", r.textPl}}},
                {"detail", r.detail}};
    // Without a reply the object has neither "reply" nor "figures"; they are left out, not null.
    if (r.reply.empty()) return res;
    if (kind == JobKind::DailyReport || kind == JobKind::CashIn || kind == JobKind::CashOut) {
        // With exceptions off, a text that is no JSON gives a discarded value. That is not an
        // object, so "figures" is left out and the rest of the result still goes out.
        Json f = Json::parse(r.reply, nullptr, false);
        if (f.is_object()) res["figures"] = std::move(f);
    } else {
        res["reply"] = r.reply;
    }
    return res;
}

}  // namespace

const std::vector<JobState> &allStates() {
    static const std::vector<JobState> all = [] {
        std::vector<JobState> v;
        for (const StateName &n : kStates) v.push_back(n.state);
        return v;
    }();
    return all;
}

const char *stateName(JobState s) {
    for (const StateName &n : kStates)
        if (n.state == s) return n.name;
    return "unknown";
}

// The match is exact, case included; an unknown name gives nullopt, so the caller must decide what
// to do with it.
std::optional<JobState> stateFromName(const std::string &name) {
    for (const StateName &n : kStates)
        if (name == n.name) return n.state;
    return std::nullopt;
}

const char *kindName(JobKind k) {
    for (const KindName &n : kKinds)
        if (n.kind == k) return n.name;
    return "raw";
}

std::optional<JobKind> kindFromName(const std::string &name) {
    for (const KindName &n : kKinds)
        if (name == n.name) return n.kind;
    return std::nullopt;
}

const char *printerStateName(PrinterState s) {
    // There is no default, so a compiler can warn when a new state has no case; the return after
    // the switch catches values outside the enumeration.
    switch (s) {
    case PrinterState::Online: return "online";
    case PrinterState::Offline: return "offline";
    case PrinterState::PaperOut: return "paper out";
    case PrinterState::Fault: return "fault";
    }
    return "offline";
}

// jobText() writes the same members by hand and adds "href". A member added or renamed here has to
// be changed there as well.
Json toJson(const Job &job) {
    Json j = {{"id", job.id},
              {"printer", job.printer},
              {"kind", kindName(job.kind)},
              {"body", job.body},
              {"key", job.key.empty() ? Json(nullptr) : Json(job.key)},
              {"state", stateName(job.state)},
              {"why", job.why},
              {"attempts", job.attempts},
              {"created", timeOrNull(job.createdMs)},
              {"started", timeOrNull(job.startedMs)},
              {"ended", timeOrNull(job.endedMs)},
              {"deadline", timeOrNull(job.deadlineMs)}};
    j["result"] = job.result ? resultJson(*job.result, job.kind) : Json(nullptr);
    const Words o = operatorText(job);
    j["operator"] = {{"en", o.en}, {"pl", o.pl}};
    Json steps = Json::array();
    // A step's time goes straight through isoTime(), so it is never null, unlike the four times of
    // the job above.
    for (const JobStep &s : job.steps) steps.push_back({{"at", isoTime(s.atMs)}, {"what", s.what}});
    j["steps"] = steps;
    return j;
}

namespace {

// A text as a JSON string: printable ASCII as it is, the rest as the
// library writes it.
void textOut(std::string &out, const std::string &s) {
    // The first character that needs care hands the whole text to the library. Nothing has been
    // written by then, so no half string is left behind. Invalid UTF-8 is replaced there and does
    // not throw.
    for (unsigned char c : s)
        if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
            out += Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
            return;
        }
    out += '"';
    out += s;
    out += '"';
}

// The same rule as timeOrNull(). isoTime() gives nothing that needs escaping, so plain quotes will
// do.
void timeOut(std::string &out, int64_t ms) {
    if (ms > 0) {
        out += '"';
        out += isoTime(ms);
        out += '"';
    } else {
        out += "null";
    }
}

}  // namespace

std::string jobText(const Job &job, const std::string &href, const std::string *bodyText) {
    // the members in the order of toJson's object (by name)
    std::string out;
    // Only a first guess at the size, to save regrowing; a longer text still fits. A given
    // bodyText is copied in unchecked, so it must be valid JSON already.
    out.reserve(512 + (bodyText ? bodyText->size() : 0));
    out += "{\"attempts\":";
    out += std::to_string(job.attempts);
    out += ",\"body\":";
    if (bodyText)
        out += *bodyText;
    else
        out += job.body.dump(-1, ' ', false, Json::error_handler_t::replace);
    out += ",\"created\":";
    timeOut(out, job.createdMs);
    out += ",\"deadline\":";
    timeOut(out, job.deadlineMs);
    out += ",\"ended\":";
    timeOut(out, job.endedMs);
    out += ",\"href\":";
    textOut(out, href);
    out += ",\"id\":";
    textOut(out, job.id);
    out += ",\"key\":";
    if (job.key.empty())
        out += "null";
    else
        textOut(out, job.key);
    out += ",\"kind\":\"";
    // Kind and state names come from the tables above, which hold only letters and hyphens, so
    // they skip textOut().
    out += kindName(job.kind);
    out += "\",\"operator\":{\"en\":";
    const Words o = operatorText(job);
    textOut(out, o.en);
    out += ",\"pl\":";
    textOut(out, o.pl);
    out += "},\"printer\":";
    textOut(out, job.printer);
    out += ",\"result\":";
    if (job.result) {
        out += resultJson(*job.result, job.kind).dump(-1, ' ', false, Json::error_handler_t::replace);
    } else {
        out += "null";
    }
    out += ",\"started\":";
    timeOut(out, job.startedMs);
    out += ",\"state\":\"";
    out += stateName(job.state);
    out += "\",\"steps\":[";
    for (size_t i = 0; i < job.steps.size(); ++i) {
        // The comma goes before each step but the first, so an empty list gives "[]".
        out += i ? ",{\"at\":\"" : "{\"at\":\"";
        out += isoTime(job.steps[i].atMs);
        out += "\",\"what\":";
        textOut(out, job.steps[i].what);
        out += '}';
    }
    out += "],\"why\":";
    textOut(out, job.why);
    out += '}';
    return out;
}

Json toJson(const PrinterInfo &p, bool detail) {
    Json j = {{"id", p.id},
              {"device", p.device},
              {"baud", p.baud},
              {"state", printerStateName(p.state)},
              {"receiptOpen", p.receiptOpen},
              {"queueLength", p.queueLength},
              {"lastError", p.lastError.empty() ? Json(nullptr) : Json(p.lastError)},
              {"lastAnswer", p.lastAnswerMs > 0 ? Json(isoTime(p.lastAnswerMs)) : Json(nullptr)}};
    // An empty English text means that there is no problem to show, and the member is then null.
    const Words problem = printerProblem(p.id, p.state);
    if (problem.en.empty())
        j["problem"] = nullptr;
    else
        j["problem"] = {{"en", problem.en}, {"pl", problem.pl}};
    // holdEn alone tells whether the printer is held; heldMs is used only when it is.
    if (p.holdEn.empty())
        j["hold"] = nullptr;
    else
        j["hold"] = {{"reason", {{"en", p.holdEn}, {"pl", p.holdPl}}}, {"since", isoTime(p.heldMs)}};
    // Without detail these three members are absent, not null, so a reader must not count on them.
    if (detail) {
        j["type"] = p.type;
        j["version"] = p.version;
        j["clock"] = p.clock;
    }
    return j;
}

}  // namespace dfserve
