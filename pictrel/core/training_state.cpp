/*
 * Turns a run's progress record into JSON text and back, and finds the newest checkpoint on disk.
 * Saving goes through toJson and a replacing write; loading parses the file and hands it to
 * fromJson, which fills a placeholder state through one small reader per kind of value. Each
 * reader reports a decodingError that names the key at fault. Dates are held in whole seconds
 * throughout, so a date survives the trip through text unchanged. A key added to toJson needs a
 * matching read in fromJson, or its value is lost on load.
 */
#include "core/training_state.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/config_json.h"
#include "base/float_text.h"
#include "core/replacing_write.h"

namespace training_state {
namespace {

using nlohmann::json;

base::Error decodingError(const std::string& text) { return {"decodingError", text}; }

// The shortest decimal of the float as a JSON number (0.1 rather than
// 0.10000000149011612); null when it is not finite.
json floatJson(float value) {
    if (!std::isfinite(value)) return nullptr;
    return std::strtod(float_text::floatText(value).c_str(), nullptr);
}

// JSON has no NaN or infinity, so null stands for both.
json doubleJson(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }

json toJson(const TrainingState& s) {
    // Built entry by entry so that each loss passes through floatJson; handing over the vector
    // itself would widen 0.1f to 0.10000000149011612.
    json losses = json::array();
    for (float loss : s.recentLosses) losses.push_back(floatJson(loss));
    json out = {{"bestLoss", floatJson(s.bestLoss)},
                {"bestLossStep", s.bestLossStep},
                {"checkpointSteps", s.checkpointSteps},
                {"configHash", s.configHash},
                {"currentEpoch", s.currentEpoch},
                {"currentStep", s.currentStep},
                {"loraAlpha", floatJson(s.loraAlpha)},
                {"loraRank", s.loraRank},
                {"modelType", s.modelType},
                {"recentLosses", losses},
                {"rngSeed", s.rngSeed},
                {"startedAt", isoDate(s.startedAt)},
                {"totalEpochs", s.totalEpochs},
                {"totalSteps", s.totalSteps},
                {"totalTrainingTime", doubleJson(s.totalTrainingTime)}};
    // An unset optional leaves its key out entirely, which readOptionals reads back as unset.
    if (s.lastCheckpointAt) out["lastCheckpointAt"] = isoDate(*s.lastCheckpointAt);
    if (s.optimizerStatePath) out["optimizerStatePath"] = *s.optimizerStatePath;
    return out;  // json objects keep their keys sorted
}

// The pointer refers into `object` and is good only while that object lives unchanged; null means
// the key is absent.
const json* find(const json& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

base::Result<void> readInt(const json& object, const char* key, std::int64_t& out) {
    const json* v = find(object, key);
    // A number written with a fraction, such as 3.0, is stored as floating point by the parser and
    // is refused here.
    if (!v || !v->is_number_integer()) return std::unexpected(decodingError(std::string(key) + " must be an integer"));
    out = v->get<std::int64_t>();
    return {};
}

// A number, or null (a value that was not finite) read as `nullValue`.
template <class Float>
base::Result<void> readValue(const json& v, const std::string& key, Float nullValue, Float& out) {
    // Null has to be tested first, because is_number is false for it. Whole numbers pass the later
    // test too, so 5 reads as 5.0.
    if (v.is_null()) {
        out = nullValue;
        return {};
    }
    if (!v.is_number()) return std::unexpected(decodingError(key + " must be a number"));
    out = static_cast<Float>(v.get<double>());
    return {};
}

template <class Float>
base::Result<void> readNumber(const json& object, const char* key, Float nullValue, Float& out) {
    const json* v = find(object, key);
    // An absent key is an error, while a null one is a valid record of a value that was not
    // finite.
    if (!v) return std::unexpected(decodingError(std::string(key) + " is missing"));
    return readValue(*v, key, nullValue, out);
}

base::Result<void> readText(const json& object, const char* key, std::string& out) {
    const json* v = find(object, key);
    if (!v || !v->is_string()) return std::unexpected(decodingError(std::string(key) + " must be a text"));
    out = v->get<std::string>();
    return {};
}

base::Result<void> readDate(const json& object, const char* key, Date& out) {
    std::string t;
    // A missing key and a value of another type both fail here, before any date parsing.
    if (auto r = readText(object, key, t); !r) return r;
    const auto d = parseIsoDate(t);
    if (!d) return std::unexpected(decodingError(std::string(key) + " is not an ISO 8601 date: " + t));
    out = *d;
    return {};
}

base::Result<void> readSeed(const json& object, std::uint64_t& out) {
    const json* v = find(object, "rngSeed");
    // The parser stores a literal without a minus sign as unsigned, so seeds above the signed
    // 64-bit range load intact and -1 is refused.
    if (!v || !v->is_number_unsigned()) return std::unexpected(decodingError("rngSeed must be an unsigned integer"));
    out = v->get<std::uint64_t>();
    return {};
}

// Appends to `out`, so the caller passes an empty vector. A failure midway leaves the earlier
// entries in it, which does no harm because fromJson then drops the whole state.
base::Result<void> readLosses(const json& object, std::vector<float>& out) {
    const json* v = find(object, "recentLosses");
    if (!v || !v->is_array()) return std::unexpected(decodingError("recentLosses must be a list"));
    for (const json& item : *v) {
        float loss = 0.0f;
        if (auto r = readValue(item, "recentLosses", std::numeric_limits<float>::quiet_NaN(), loss); !r) return r;
        out.push_back(loss);
    }
    return {};
}

base::Result<void> readSteps(const json& object, std::vector<std::int64_t>& out) {
    const json* v = find(object, "checkpointSteps");
    if (!v || !v->is_array()) return std::unexpected(decodingError("checkpointSteps must be a list"));
    for (const json& item : *v) {
        if (!item.is_number_integer()) return std::unexpected(decodingError("checkpointSteps must hold integers"));
        out.push_back(item.get<std::int64_t>());
    }
    return {};
}

// The optional keys, absent or null.
base::Result<void> readOptionals(const json& object, TrainingState& s) {
    if (const json* v = find(object, "lastCheckpointAt"); v && !v->is_null()) {
        // Read into a local first, so the optional becomes set only when the date parses.
        Date last{};
        if (auto r = readDate(object, "lastCheckpointAt", last); !r) return r;
        s.lastCheckpointAt = last;
    }
    if (const json* v = find(object, "optimizerStatePath"); v && !v->is_null()) {
        if (!v->is_string()) return std::unexpected(decodingError("optimizerStatePath must be a text"));
        s.optimizerStatePath = v->get<std::string>();
    }
    return {};
}

base::Result<TrainingState> fromJson(const json& j) {
    if (auto ok = config_json::expectObject(j); !ok) return std::unexpected(ok.error());
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    // Placeholder values only: each required field, including the startedAt and bestLoss that the
    // constructor fills in, is overwritten below or the load fails.
    TrainingState s(0, 0, 0, 0, 0, "", "", 0, 0.0f);
    base::Result<void> ok;
    // Keeps the first failure and ignores later ones. The arguments are evaluated before the call,
    // so every reader still runs; with both currentStep and modelType wrong, the error names
    // currentStep because it is checked first.
    const auto check = [&](base::Result<void> r) {
        if (ok && !r) ok = std::move(r);
    };
    check(readInt(j, "currentStep", s.currentStep));
    check(readInt(j, "totalSteps", s.totalSteps));
    check(readInt(j, "currentEpoch", s.currentEpoch));
    check(readInt(j, "totalEpochs", s.totalEpochs));
    check(readLosses(j, s.recentLosses));
    // Null becomes +infinity rather than NaN, since recordLoss compares with `<` and no loss would
    // ever be below NaN.
    check(readNumber(j, "bestLoss", std::numeric_limits<float>::infinity(), s.bestLoss));
    check(readInt(j, "bestLossStep", s.bestLossStep));
    check(readDate(j, "startedAt", s.startedAt));
    check(readNumber(j, "totalTrainingTime", nan, s.totalTrainingTime));
    check(readSeed(j, s.rngSeed));
    check(readText(j, "configHash", s.configHash));
    check(readText(j, "modelType", s.modelType));
    check(readInt(j, "loraRank", s.loraRank));
    check(readNumber(j, "loraAlpha", std::numeric_limits<float>::quiet_NaN(), s.loraAlpha));
    check(readSteps(j, s.checkpointSteps));
    check(readOptionals(j, s));
    if (!ok) return std::unexpected(ok.error());
    return s;
}

// Drops the fraction of a second, which isoDate could not write; otherwise a saved and reloaded
// state would differ from the one in memory.
Date now() { return std::chrono::time_point_cast<std::chrono::seconds>(Clock::now()); }

// Base-10 64-bit signed integer: an optional sign, then digits only.
std::optional<std::int64_t> parseStep(std::string text) {
    // from_chars accepts a leading minus but not a plus, so the plus is removed by hand.
    if (!text.empty() && text[0] == '+') text.erase(0, 1);
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // Stopping short of the end refuses text such as "12a"; the error code covers text without
    // digits and values beyond 64 bits.
    if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

// The last non-empty piece between "_" separators.
std::string lastPiece(const std::string& name) {
    std::string last;
    std::size_t start = 0;
    while (start <= name.size()) {
        // Without a further "_" the search gives npos, which min cuts to the length; start then
        // passes the end and the loop stops. "checkpoint_12_" yields "checkpoint", then "12", then
        // an empty piece that is skipped, so "12" is returned.
        const std::size_t end = std::min(name.find('_', start), name.size());
        if (end > start) last = name.substr(start, end - start);
        start = end + 1;
    }
    return last;
}

}  // namespace

// The parameters share their names with the members; inside the parentheses the name means the
// parameter, so the moves empty the arguments and not the fields.
TrainingState::TrainingState(std::int64_t currentStep, std::int64_t totalSteps, std::int64_t currentEpoch,
                             std::int64_t totalEpochs, std::uint64_t rngSeed, std::string configHash,
                             std::string modelType, std::int64_t loraRank, float loraAlpha)
    : currentStep(currentStep),
      totalSteps(totalSteps),
      currentEpoch(currentEpoch),
      totalEpochs(totalEpochs),
      bestLoss(std::numeric_limits<float>::infinity()),
      startedAt(now()),
      rngSeed(rngSeed),
      configHash(std::move(configHash)),
      modelType(std::move(modelType)),
      loraRank(loraRank),
      loraAlpha(loraAlpha) {}

// Set currentStep before calling, since it is what a new best is filed under. A NaN loss enters
// the window and makes the average NaN until it drops out, but it never becomes the best. An equal
// loss keeps the earlier step.
void TrainingState::recordLoss(float loss, std::int64_t maxHistory) {
    const auto before = static_cast<std::int64_t>(recentLosses.size());
    recentLosses.push_back(loss);
    // At most one entry leaves per call: with maxHistory 3, [5, 4, 3] plus 2 becomes [4, 3, 2]. A
    // window that is already longer than maxHistory keeps its length, and maxHistory 0 removes the
    // loss just added.
    if (before >= maxHistory) recentLosses.erase(recentLosses.begin());
    if (loss < bestLoss) {
        bestLoss = loss;
        bestLossStep = currentStep;
    }
}

float TrainingState::averageLoss() const {
    if (recentLosses.empty()) return 0.0f;
    float sum = 0.0f;
    for (float loss : recentLosses) sum += loss;
    return sum / static_cast<float>(recentLosses.size());
}

double TrainingState::estimatedTimeRemaining() const {
    if (currentStep <= 0) return 0.0;
    // Assumes that the remaining steps take as long as the average so far: 600 seconds for 200 of
    // 1000 steps is 3 per step, so 2400 remain.
    return totalTrainingTime / static_cast<double>(currentStep) * static_cast<double>(totalSteps - currentStep);
}

// Call this before save when the file should list the checkpoint, because save writes the state as
// it stands. Repeated steps are kept.
void TrainingState::recordCheckpoint(std::int64_t step) {
    checkpointSteps.push_back(step);
    lastCheckpointAt = now();
}

base::Result<void> TrainingState::save(const std::filesystem::path& path) const {
    const std::string text = toJson(*this).dump(2) + "\n";
    return replacing_write::writeTextReplacing(path, text);
}

base::Result<TrainingState> TrainingState::load(const std::filesystem::path& path) {
    auto j = config_json::readFile(path);
    // A read error is passed on unchanged; only the content checks belong to fromJson.
    if (!j) return std::unexpected(j.error());
    return fromJson(*j);
}

std::string TrainingState::hashConfig(const std::string& modelType, std::int64_t rank, float alpha,
                                      float learningRate, const std::string& datasetPath) {
    // The separators keep neighbouring values apart: without them rank 1 with alpha 16.0 and rank
    // 11 with alpha 6.0 would both give "116.0". Changing this text or its order changes every
    // fingerprint, so stored configHash values would no longer match.
    const std::string text = modelType + "|" + std::to_string(rank) + "|" + float_text::floatText(alpha) + "|" +
                             float_text::floatText(learningRate) + "|" + datasetPath;
    std::uint64_t h = 5381;
    // Unsigned arithmetic wraps modulo 2^64 by definition. Reading bytes as unsigned keeps
    // non-ASCII text from being sign-extended. From 5381, the byte 97 gives 5381 * 33 + 97 =
    // 177670.
    for (unsigned char byte : text) h = h * 33 + byte;
    // Sixteen digits and the terminating zero.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return hex;
}

std::optional<std::pair<std::int64_t, std::filesystem::path>> TrainingState::findLatestCheckpoint(
    const std::filesystem::path& outputDirectory) {
    std::error_code ec;
    std::filesystem::directory_iterator it(outputDirectory, ec);
    if (ec) return std::nullopt;
    std::vector<std::pair<std::int64_t, std::filesystem::path>> found;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        const std::string name = it->path().filename().string();
        if (!name.starts_with("checkpoint_")) continue;
        const auto step = parseStep(lastPiece(name));
        if (!step) continue;
        const std::filesystem::path state = it->path() / "training_state.json";
        // A folder without its state file is passed over, so an older complete checkpoint is found
        // instead.
        if (std::filesystem::exists(state, ec)) found.emplace_back(*step, state);
    }
    // Steps compare as numbers, so checkpoint_1000 comes before checkpoint_900, which sorting by
    // name would reverse. Equal steps, as in checkpoint_5 and checkpoint_005, stay in directory
    // order, which is unspecified.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    if (found.empty()) return std::nullopt;
    return found.front();
}

std::string isoDate(Date date) {
    const std::time_t t = Clock::to_time_t(date);
    std::tm tm{};
    // Converts in UTC, as the trailing Z promises, into the caller's own buffer rather than a
    // shared static one.
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

std::optional<Date> parseIsoDate(const std::string& text) {
    // YYYY-MM-DDTHH:MM:SSZ, digits everywhere else.
    static constexpr std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != shape.size()) return std::nullopt;
    // Checking each character first means that stoi below sees digits only; it would otherwise
    // accept blanks and signs, or throw.
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i])
            return std::nullopt;
    const auto field = [&](std::size_t at, std::size_t n) { return std::stoi(text.substr(at, n)); };
    const std::chrono::year_month_day ymd{std::chrono::year(field(0, 4)),
                                          std::chrono::month(static_cast<unsigned>(field(5, 2))),
                                          std::chrono::day(static_cast<unsigned>(field(8, 2)))};
    const int hour = field(11, 2), minute = field(14, 2), second = field(17, 2);
    // ok() knows the length of each month, so 2025-02-30 is refused and 2024-02-29 accepted. A
    // leap second written as 60 is refused.
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    // Adds the time of day to the days since 1970: "1970-01-02T01:00:00Z" gives 86400 + 3600 =
    // 90000 seconds.
    return Date(std::chrono::sys_days(ymd).time_since_epoch() + std::chrono::hours(hour) +
                std::chrono::minutes(minute) + std::chrono::seconds(second));
}

}  // namespace training_state
