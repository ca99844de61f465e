// A console reply of 100 records parsed and written through the JSON archive, beside JSON-GLib's
// own parse and generate of the same text: the ratio of the two is the archive's overhead.
#include <benchmark/benchmark.h>

#include <string>

#include <json-glib/json-glib.h>

#include "libcommon/core/json_serializer.h"

namespace {

constexpr int record_count = 100;

qx::records_array make_records() {
    qx::records_array records;
    for (int i = 0; i < record_count; ++i) {
        records.push_back({{"id", static_cast<long long>(1000 + i)},
                           {"hostName", std::string("ws-") + std::to_string(i) + ".example.org"},
                           {"address", std::string("10.0.") + std::to_string(i / 250) + "." + std::to_string(i % 250)},
                           {"isBlocked", i % 7 == 0},
                           {"liveStatus", static_cast<long>(i % 4)},
                           {"uuid", qx::uuid("0f8fad5b-d9cb-469f-a165-70867728950e")},
                           {"created", std::string("2024-05-01T12:00:00")},
                           {"groups", qx::any_list{1L, 2L, static_cast<long>(i)}}});
    }
    return records;
}

// The reply as the console server writes it.
qx::bytes write_reply(qx::records_array& records) {
    qx::json_archive ar;
    ar.begin();
    ar.in_value("status", 0L);
    qx::json_archive error;
    error.begin();
    error.in_value("code", 0L);
    error.end();
    ar.in_value("error", error);
    qx::json_archive data;
    data.begin();
    data.in_value("name", std::string("aws"));
    data.value("data", records);
    data.end();
    ar.in_value("data", data);
    ar.end();
    return ar.get_data();
}

const std::string& reply_text() {
    static const std::string text = [] {
        auto records = make_records();
        auto data = write_reply(records);
        return std::string(data.begin(), data.end());
    }();
    return text;
}

void archive_read(benchmark::State& state) {
    const std::string& text = reply_text();
    for (auto _ : state) {
        qx::json_serializer s;
        s.load(text);
        s.archive_.inout_ = false;
        long status = -1;
        s.archive_.out_value("status", status);
        qx::records_array records;
        if (s.archive_.begin_read_object("data")) s.archive_.value("data", records);
        s.archive_.end_read_object();
        if (records.size() != record_count) state.SkipWithError("records lost");
        benchmark::DoNotOptimize(records);
    }
    state.SetItemsProcessed(state.iterations() * record_count);
    state.SetBytesProcessed(state.iterations() * static_cast<long long>(text.size()));
}

void glib_parse(benchmark::State& state) {
    const std::string& text = reply_text();
    for (auto _ : state) {
        JsonParser* parser = json_parser_new();
        json_parser_load_from_data(parser, text.data(), static_cast<gssize>(text.size()), nullptr);
        benchmark::DoNotOptimize(json_parser_get_root(parser));
        g_object_unref(parser);
    }
    state.SetItemsProcessed(state.iterations() * record_count);
    state.SetBytesProcessed(state.iterations() * static_cast<long long>(text.size()));
}

void archive_write(benchmark::State& state) {
    auto records = make_records();
    for (auto _ : state) {
        auto data = write_reply(records);
        benchmark::DoNotOptimize(data);
    }
    state.SetItemsProcessed(state.iterations() * record_count);
}

void glib_generate(benchmark::State& state) {
    const std::string& text = reply_text();
    JsonParser* parser = json_parser_new();
    json_parser_load_from_data(parser, text.data(), static_cast<gssize>(text.size()), nullptr);
    JsonNode* root = json_parser_get_root(parser);
    for (auto _ : state) {
        JsonGenerator* generator = json_generator_new();
        json_generator_set_pretty(generator, TRUE);
        json_generator_set_root(generator, root);
        gsize length = 0;
        gchar* out = json_generator_to_data(generator, &length);
        benchmark::DoNotOptimize(out);
        g_free(out);
        g_object_unref(generator);
    }
    g_object_unref(parser);
    state.SetItemsProcessed(state.iterations() * record_count);
}

}  // namespace

BENCHMARK(archive_read);
BENCHMARK(glib_parse);
BENCHMARK(archive_write);
BENCHMARK(glib_generate);

BENCHMARK_MAIN();
