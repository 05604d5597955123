// Command parse throughput, side by side with RapidJSON parsing the same lines
// into a document: a typical play command, a stop command, and a line of
// 100,000 bytes whose extra value is nested about 50,000 levels deep.

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <string>

#include "protocol/parse_command.hpp"

namespace {

std::string play_line() { return R"({"sound":"footstep_wood","pitch":1.05,"gain":0.8,"loop":false})"; }

std::string stop_line() { return R"({"stop":"rain"})"; }

std::string deep_line() {
    const std::string head = R"({"sound":"door","extra":)";
    const std::string tail = R"(,"gain":0.5})";
    const std::size_t depth = (100'000 - head.size() - tail.size()) / 2;
    std::string line = head + std::string(depth, '[') + std::string(depth, ']') + tail;
    line.insert(head.size(), 100'000 - line.size(), ' ');
    return line;
}

void count(benchmark::State& state, const std::string& line) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void sfxd_parse_command(benchmark::State& state, const std::string& line) {
    for (auto _ : state) {
        auto command = sfxd::protocol::parse_command(line);
        if (!command.ok()) state.SkipWithError(command.error().c_str());
        benchmark::DoNotOptimize(command);
    }
    count(state, line);
}

// The deep line needs RapidJSON's iterative parser; its recursive default
// would run out of stack there. The short lines get the faster recursive one.
template <typename Document>
void rapidjson_parse(Document& document, const std::string& line, bool deep) {
    if (deep) {
        document.template Parse<rapidjson::kParseIterativeFlag>(line.data(), line.size());
    } else {
        document.template Parse<rapidjson::kParseDefaultFlags>(line.data(), line.size());
    }
}

// A fresh document per line, as a reader of one command per line would use it.
void rapidjson_document(benchmark::State& state, const std::string& line, bool deep) {
    for (auto _ : state) {
        rapidjson::Document document;
        rapidjson_parse(document, line, deep);
        if (document.HasParseError()) state.SkipWithError("rapidjson parse error");
        benchmark::DoNotOptimize(document);
    }
    count(state, line);
}

// RapidJSON at its fastest: both allocators served from buffers reused for
// every line, so a short line costs no heap allocation.
void rapidjson_pooled_document(benchmark::State& state, const std::string& line, bool deep) {
    using Allocator = rapidjson::MemoryPoolAllocator<>;
    using Document = rapidjson::GenericDocument<rapidjson::UTF8<>, Allocator, Allocator>;
    static char value_buffer[1 << 16];
    static char stack_buffer[1 << 16];
    for (auto _ : state) {
        Allocator value_allocator(value_buffer, sizeof value_buffer);
        Allocator stack_allocator(stack_buffer, sizeof stack_buffer);
        Document document(&value_allocator, 1024, &stack_allocator);
        rapidjson_parse(document, line, deep);
        if (document.HasParseError()) state.SkipWithError("rapidjson parse error");
        benchmark::DoNotOptimize(document);
    }
    count(state, line);
}

BENCHMARK_CAPTURE(sfxd_parse_command, play, play_line());
BENCHMARK_CAPTURE(rapidjson_document, play, play_line(), false);
BENCHMARK_CAPTURE(rapidjson_pooled_document, play, play_line(), false);
BENCHMARK_CAPTURE(sfxd_parse_command, stop, stop_line());
BENCHMARK_CAPTURE(rapidjson_document, stop, stop_line(), false);
BENCHMARK_CAPTURE(rapidjson_pooled_document, stop, stop_line(), false);
BENCHMARK_CAPTURE(sfxd_parse_command, deep_100k, deep_line());
BENCHMARK_CAPTURE(rapidjson_document, deep_100k, deep_line(), true);
BENCHMARK_CAPTURE(rapidjson_pooled_document, deep_100k, deep_line(), true);

}  // namespace
