// JSON reading and writing of a whole board's executable graph (the sample board: 1,472 tiles x
// 700 allocations of mixed kinds, an encoder's exchange and compute phases, host bindings), each
// timed against baselines measured in the same run: memcpy of the same bytes, and the same graph
// through nlohmann-json (a tree built from the same field descriptions, then dumped or parsed).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#include "bench/timing.hpp"
#include "orvel_io/detail/fields.hpp"
#include "orvel_io/json.hpp"
#include "orvel_runtime/graph.hpp"
#include "orvel_sample/board.hpp"

namespace {

using orvel_runtime::ExecutableGraph;

using orvel_bench::seconds;

/// The sample board's executable graph: 1,472 tiles of 700 allocations of every kind, an
/// encoder's phases with their transfers and calls, initial buffers and host bindings.
const ExecutableGraph& graph() {
  // Generation runs once, on the first call, and later calls return the same graph. The benchmarks
  // reach it through graph_text() before their loops, so none of its cost falls inside a timed
  // region.
  static const ExecutableGraph instance = [] {
    auto board = orvel_sample::generate_board(orvel_sample::BoardOptions{});
    if (!board) {
      throw std::runtime_error(board.error().message());
    }
    // Only the graph is moved out; the rest of the board is destroyed when the lambda returns.
    return std::move(board->graph);
  }();
  return instance;
}

// The one reference text: the readers parse it, the writer's output is compared with it byte for
// byte, and its size is the basis of the MB/s figures.
const std::string& graph_text() {
  static const std::string text = orvel_io::to_json(graph());
  return text;
}

double allocation_count() { return static_cast<double>(graph().schedule.allocations.size()); }

/// A stream buffer over a reusable byte vector, so that writes measure formatting, not growth.
class VectorBuffer : public std::streambuf {
 public:
  // No put area is ever set, so characters reach the vector through xsputn (runs) or overflow
  // (single characters). Output beyond the reserved capacity is still stored, but then the vector
  // grows inside the timed write.
  explicit VectorBuffer(std::size_t capacity) { bytes_.reserve(capacity); }
  // Clearing keeps the capacity, which is what lets the next iteration write without allocating.
  void clear() { bytes_.clear(); }
  std::size_t size() const { return bytes_.size(); }
  const char* data() const { return bytes_.data(); }

 protected:
  std::streamsize xsputn(const char* data, std::streamsize count) override {
    bytes_.insert(bytes_.end(), data, data + count);
    return count;
  }
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      bytes_.push_back(static_cast<char>(c));
    }
    return c;
  }

 private:
  std::vector<char> bytes_;
};

// ---- The peer: the same graph through nlohmann-json, trees built from the same descriptions.

using nlohmann::json;

// Declared ahead because the field helpers below call these templates, which in turn call the
// helpers for nested records.
template <typename T>
json to_tree(const T& value);
template <typename T>
void from_tree(const json& tree, T& out);

/// A field's value in its form: an end that never ends is null, as the writer has it.
template <typename Field, typename T>
json field_to_tree(const Field& /*field*/, const T& value) {
  using Form = typename Field::form;
  // The largest value of T stands for "never ends": a 32-bit unsigned field holding 4294967295
  // becomes null, while 4294967294 stays a number. field_from_tree reverses this, so the two must
  // change together.
  if constexpr (std::same_as<Form, orvel_io::NeverEnds>) {
    return value == std::numeric_limits<T>::max() ? json(nullptr) : json(value);
  } else {
    static_assert(std::same_as<Form, orvel_io::AsType>, "not in the graph");
    return to_tree(value);
  }
}

template <typename Field, typename T>
void field_from_tree(const Field& /*field*/, const json& tree, T& out) {
  using Form = typename Field::form;
  if constexpr (std::same_as<Form, orvel_io::NeverEnds>) {
    out = tree.is_null() ? std::numeric_limits<T>::max() : tree.get<T>();
  } else {
    static_assert(std::same_as<Form, orvel_io::AsType>, "not in the graph");
    from_tree(tree, out);
  }
}

// The first branch that matches T decides the JSON shape, and from_tree tests the same concepts in
// the same order. A new kind of value needs a branch at the same place in both.
template <typename T>
json to_tree(const T& value) {
  using namespace orvel_io;
  if constexpr (std::same_as<T, bool> || IntegerValue<T> || std::same_as<T, std::string>) {
    return json(value);
  } else if constexpr (DescribedEnum<T>) {
    // The enumerator's number is used directly as an index, so enumerators must count up from 0 in
    // the order of the names.
    return json(std::string(EnumNames<T>::names[static_cast<std::size_t>(value)]));
  } else if constexpr (TransparentRecord<T>) {
    // A transparent record adds no level of its own: its single member's tree takes its place.
    return to_tree(value.*(Transparent<T>::member));
  } else if constexpr (DescribedVariant<T>) {
    json tree = json::object();
    std::visit(
        [&](const auto& alternative) {
          // The object gets one key, the name of the active alternative. Names must be listed in
          // the order of the variant's alternatives, since index() selects them.
          tree[std::string(Alternatives<T>::names[value.value.index()])] = to_tree(alternative);
        },
        value.value);
    return tree;
  } else if constexpr (DescribedRecord<T>) {
    json tree = json::object();
    std::apply(
        [&](const auto&... field) {
          ((tree[std::string(field.name)] = field_to_tree(field, value.*(field.member))), ...);
        },
        Fields<T>::list);
    return tree;
  } else if constexpr (ListValue<T>) {
    json tree = json::array();
    for (const auto& element : value) {
      tree.push_back(to_tree(element));
    }
    return tree;
  } else if constexpr (OptionalValue<T>) {
    return value ? to_tree(*value) : json(nullptr);
  } else if constexpr (TextMapValue<T>) {
    json tree = json::object();
    for (const auto& [key, element] : value) {
      tree[key] = to_tree(element);
    }
    return tree;
  } else if constexpr (MapValue<T>) {
    json tree = json::array();
    for (const auto& [key, element] : value) {
      // JSON object keys must be strings, so a map with other keys becomes an array of [key,
      // value] pairs.
      tree.push_back(json::array({to_tree(key), to_tree(element)}));
    }
    return tree;
  } else {
    // The condition depends on T, so it fails only when a type with no branch is really
    // instantiated, and then at compile time.
    static_assert(sizeof(T) == 0, "not in the graph");
  }
}

template <typename T>
void from_tree(const json& tree, T& out) {
  using namespace orvel_io;
  if constexpr (std::same_as<T, bool> || IntegerValue<T> || std::same_as<T, std::string>) {
    out = tree.get<T>();
  } else if constexpr (DescribedEnum<T>) {
    const auto name = tree.get<std::string>();
    for (std::size_t i = 0; i < EnumNames<T>::names.size(); ++i) {
      if (EnumNames<T>::names[i] == name) {
        out = static_cast<T>(i);
      }
    }
  } else if constexpr (TransparentRecord<T>) {
    from_tree(tree, out.*(Transparent<T>::member));
  } else if constexpr (DescribedVariant<T>) {
    const auto& [name, inner] = *tree.items().begin();
    // emplace needs its index at compile time, so the name is tested against the alternatives in
    // turn. The comma expression ends in true, which makes the || fold stop at the first match.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((name == Alternatives<T>::names[I] &&
              (from_tree(inner, out.value.template emplace<I>(
                                    std::variant_alternative_t<I, VariantOf<T>>{})),
               true)) ||
             ...);
    }
    (std::make_index_sequence<Alternatives<T>::names.size()>{});
  } else if constexpr (DescribedRecord<T>) {
    // at() throws when a described field is absent, so the tree must hold the whole record; extra
    // keys are ignored.
    std::apply(
        [&](const auto&... field) {
          (field_from_tree(field, tree.at(std::string(field.name)), out.*(field.member)), ...);
        },
        Fields<T>::list);
  } else if constexpr (ListValue<T>) {
    // Elements are appended, so the list is expected to be empty on entry. Each is
    // default-constructed in place and then filled, which spares a copy.
    out.reserve(tree.size());
    for (const json& element : tree) {
      from_tree(element, out.emplace_back());
    }
  } else if constexpr (OptionalValue<T>) {
    if (tree.is_null()) {
      out.reset();
    } else {
      from_tree(tree, out.emplace());
    }
  } else if constexpr (TextMapValue<T>) {
    for (const auto& [key, element] : tree.items()) {
      from_tree(element, out[key]);
    }
  } else if constexpr (MapValue<T>) {
    for (const json& entry : tree) {
      // The key is read with nlohmann's own get, not from_tree, so it must be of a type that
      // library converts by itself.
      from_tree(entry.at(1), out[entry.at(0).get<typename T::key_type>()]);
    }
  } else {
    static_assert(sizeof(T) == 0, "not in the graph");
  }
}

std::string nlohmann_write(const ExecutableGraph& value) {
  json document = json::object();
  document["orvel"] = "executable-graph";
  document["version"] = 1;
  document["value"] = to_tree(value);
  // The peer's time covers building the tree, dumping it without indentation and freeing the tree.
  return document.dump();
}

// Only "value" is looked at; the other two header entries are not checked. Malformed text makes
// parse throw.
ExecutableGraph nlohmann_read(const std::string& text) {
  const json document = json::parse(text);
  ExecutableGraph value;
  from_tree(document.at("value"), value);
  return value;
}

// The three times are totals over all iterations, so the count cancels in the ratios but not in
// the rates. For a 100 MB file read 3 times in 0.6 s, MB_per_s is 100 * 3 / 0.6 = 500; with a
// million allocations, ns_per_allocation is 0.2 s / 1e6 = 200.
void set_counters(benchmark::State& state, double measured, double copying, double peer) {
  const double iterations = static_cast<double>(state.iterations());
  const double bytes = static_cast<double>(graph_text().size());
  state.counters["file_MB"] = bytes / 1e6;
  state.counters["MB_per_s"] = bytes * iterations / measured / 1e6;
  state.counters["ns_per_allocation"] = measured * 1e9 / iterations / allocation_count();
  state.counters["ratio_to_memcpy"] = measured / copying;
  state.counters["nlohmann_MB_per_s"] = bytes * iterations / peer / 1e6;
  state.counters["speedup_over_nlohmann"] = peer / measured;
}

void BM_JsonWriteExecutableGraph(benchmark::State& state) {
  const ExecutableGraph& value = graph();
  const std::string& text = graph_text();
  VectorBuffer buffer(text.size() + 1024);
  std::vector<char> copy(text.size());
  double writing = 0;
  double copying = 0;
  double peer = 0;
  for (auto _ : state) {
    buffer.clear();
    const double w = seconds([&] {
      std::ostream out(&buffer);
      orvel_io::write_json(out, value);
    });
    state.SetIterationTime(w);
    writing += w;
    // Checked outside the timed region. The sizes are compared first, so memcmp never reads past
    // the shorter buffer.
    if (buffer.size() != text.size() || std::memcmp(buffer.data(), text.data(), text.size()) != 0) {
      state.SkipWithError("the writer's output changed between runs");
      return;
    }
    copying += seconds([&] { std::memcpy(copy.data(), text.data(), text.size()); });
    // Declared outside the lambda so that freeing the peer's text is not timed.
    std::string peer_text;
    peer += seconds([&] { peer_text = nlohmann_write(value); });
    benchmark::DoNotOptimize(peer_text.data());
  }
  set_counters(state, writing, copying, peer);
}
BENCHMARK(BM_JsonWriteExecutableGraph)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

void BM_JsonReadExecutableGraph(benchmark::State& state) {
  const std::string& text = graph_text();
  std::vector<char> copy(text.size());
  double reading = 0;
  double copying = 0;
  double peer = 0;
  for (auto _ : state) {
    // A fresh result per iteration, declared outside the lambda: destroying the graph of the
    // previous iteration stays out of the measured time.
    orvel_io::Result<ExecutableGraph> read;
    const double r = seconds([&] { read = orvel_io::read_json<ExecutableGraph>(text); });
    state.SetIterationTime(r);
    reading += r;
    if (!read || *read != graph()) {
      state.SkipWithError(read ? "the graph read back differs" : read.error().message().c_str());
      return;
    }
    copying += seconds([&] { std::memcpy(copy.data(), text.data(), text.size()); });
    ExecutableGraph peer_graph;
    peer += seconds([&] { peer_graph = nlohmann_read(text); });
    // Confirms that the peer rebuilt the whole graph, so that the speedup compares equal work.
    if (peer_graph != graph()) {
      state.SkipWithError("the peer's graph differs");
      return;
    }
  }
  set_counters(state, reading, copying, peer);
}
BENCHMARK(BM_JsonReadExecutableGraph)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

/// The process's resident set size, or its peak since the last reset, in bytes.
std::size_t resident_bytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // A matching line looks like "VmRSS:    2048 kB". stoull skips the blanks and stops at the
    // unit, giving 2048 * 1024 = 2097152 bytes. If no line starts with the field, the result is 0.
    if (line.rfind(field, 0) == 0) {
      return std::stoull(line.substr(std::strlen(field))) * 1024;
    }
  }
  return 0;
}

std::size_t heap_bytes() {
  const struct mallinfo2 info = mallinfo2();
  // Large blocks are mapped separately by malloc and counted in hblkhd, not in uordblks, so both
  // are needed to cover big vectors.
  return info.uordblks + info.hblkhd;
}

void BM_JsonReadExecutableGraphFile(benchmark::State& state) {
  const std::string& text = graph_text();
  const auto path = std::filesystem::temp_directory_path() / "orvel-io-bench-graph.json";
  {
    std::ofstream file(path, std::ios::binary);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  double reading = 0;
  double peak_added = 0;
  double records = 0;
  for (auto _ : state) {
    // Hands free heap pages back to the system first. Otherwise the read could reuse pages that
    // are already resident, and its peak would look too small.
    malloc_trim(0);
    {
      // The inner scope closes the stream, which flushes the request before the baselines are
      // taken. It follows the trim so that the peak restarts from the trimmed size.
      std::ofstream reset("/proc/self/clear_refs");
      reset << "5";  // resets the peak resident set size to the current one
    }
    const std::size_t resident_before = resident_bytes("VmRSS:");
    const std::size_t heap_before = heap_bytes();
    orvel_io::Result<ExecutableGraph> read;
    const double r = seconds([&] { read = orvel_io::read_json_file<ExecutableGraph>(path); });
    state.SetIterationTime(r);
    reading += r;
    // Taken before the comparison below, so that only the read counts. This and the next figure
    // are overwritten per iteration, so the last one is reported, whereas the time is summed.
    peak_added = static_cast<double>(resident_bytes("VmHWM:") - resident_before);
    // The result is still alive here, so the heap growth is what the graph that was read occupies.
    records = static_cast<double>(heap_bytes() - heap_before);
    if (!read || *read != graph()) {
      state.SkipWithError(read ? "the graph read back differs" : read.error().message().c_str());
      return;
    }
  }
  std::filesystem::remove(path);
  const double bytes = static_cast<double>(text.size());
  state.counters["MB_per_s"] = bytes * static_cast<double>(state.iterations()) / reading / 1e6;
  state.counters["peak_read_MB"] = peak_added / 1e6;
  state.counters["records_MB"] = records / 1e6;
  // The limit is the file's size plus twice the records: 100 MB of text and 150 MB of records give
  // 400 MB, and a peak of 300 MB then shows as a peak_to_limit of 0.75.
  state.counters["limit_MB"] = (bytes + 2 * records) / 1e6;
  state.counters["peak_to_limit"] = peak_added / (bytes + 2 * records);
}
BENCHMARK(BM_JsonReadExecutableGraphFile)
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace
