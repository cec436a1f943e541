// sampling.hpp: the sampling driver, its sample sources, the collection loop and the per-sample
// step, written once, generic over the use (sampling, minimize, statistics) and the lattice.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "coilwalk/dimerize.hpp"
#include "coilwalk/enumerator.hpp"
#include "coilwalk/lattice.hpp"
#include "coilwalk/pivot.hpp"
#include "coilwalk/random.hpp"
#include "names.hpp"
#include "progress_bar.hpp"
#include "structure.hpp"
#include "support/interrupt.hpp"
#include "support/panic.hpp"

namespace karvel {

// One sample of the statistics use: its least RMSD, then its cost.
struct RmsdCostPair {
  double rmsd;
  double cost;
};

// One sample of the minimize use: its coordinates and their value.
struct ScoredStructure {
  Structure structure;
  double value;
};

// The byte size of one item in the size check of the result vector, counted as a 32-bit platform
// lays the items out, so that the same sample sizes pass or fail on every platform.
template <class Item>
inline constexpr std::size_t ITEM_BYTES = sizeof(Item);
template <>
inline constexpr std::size_t ITEM_BYTES<Structure> = 12;
template <>
inline constexpr std::size_t ITEM_BYTES<ScoredStructure> = 24;

// The structure of a walk: every coordinate converted exactly to a double, then multiplied once
// by the scale. Aborts with "capacity overflow" for a walk too long for a structure.
inline Structure walk_to_structure(const coilwalk::Walk& walk, double scale) {
  support::check_capacity(walk.size(), 24);
  Structure structure;
  structure.reserve(walk.size());
  for (const coilwalk::LatticePoint& p : walk) {
    structure.push_back(Point{static_cast<double>(p.x) * scale, static_cast<double>(p.y) * scale,
                              static_cast<double>(p.z) * scale});
  }
  return structure;
}

// ---------------------------------------------------------------------------------------------
// Sample sources

// The counter over 0 .. sample_size of "pivot" and "dimerize", with or without a bar.
class CounterSource {
 public:
  CounterSource(std::uint32_t sample_size, bool pbar) : end_(sample_size) {
    if (pbar) bar_.emplace(std::optional<std::uint32_t>(sample_size));
  }
  CounterSource(CounterSource&&) noexcept = default;
  CounterSource& operator=(CounterSource&&) = delete;
  ~CounterSource() { release(); }

  // Whether there is one more sample to make.
  bool advance() {
    if (next_ >= end_) return false;
    ++next_;
    if (bar_) bar_->advance();
    return true;
  }
  std::uint32_t remaining() const { return end_ - next_; }
  // Closes the bar with its final line; later calls do nothing.
  void release() noexcept {
    if (bar_) bar_->close();
  }

 private:
  std::uint32_t next_ = 0;
  std::uint32_t end_;
  std::optional<ProgressBar> bar_;
};

// The enumeration of "enumerate": owns its enumerator, with or without a bar without a total.
template <class L>
class EnumerationSource {
 public:
  EnumerationSource(coilwalk::WalkEnumerator<L> enumerator, bool pbar)
      : enumerator_(std::move(enumerator)) {
    if (pbar) bar_.emplace(std::nullopt);
  }
  EnumerationSource(EnumerationSource&&) noexcept = default;
  EnumerationSource& operator=(EnumerationSource&&) = delete;
  ~EnumerationSource() { release(); }

  // The next walk (valid until the next call), or nullptr once the enumeration is exhausted.
  const coilwalk::Walk* advance() {
    const coilwalk::Walk* walk = coilwalk::next_walk(enumerator_);
    if (walk != nullptr && bar_) bar_->advance();
    return walk;
  }
  std::uint32_t remaining() const { return 0; }
  // Closes the bar, then frees the enumerator's walk and stack; later calls do nothing.
  void release() noexcept {
    if (bar_) bar_->close();
    coilwalk::Walk().swap(enumerator_.walk);
    std::vector<coilwalk::EnumeratorStep>().swap(enumerator_.stack);
  }

 private:
  coilwalk::WalkEnumerator<L> enumerator_;
  std::optional<ProgressBar> bar_;
};

// ---------------------------------------------------------------------------------------------
// Collection

namespace detail {

inline std::uint64_t saturated_next(std::uint32_t remaining) {
  return std::min<std::uint64_t>(std::uint64_t{remaining} + 1, UINT32_MAX);
}

}  // namespace detail

// Keeps every item in production order. The first room is max(4, remaining + 1) items, reserved
// once the first item exists; growth doubles. Each reservation is checked against the size limit
// ("capacity overflow") before anything is allocated.
template <class Item>
class VectorSink {
 public:
  using Result = std::vector<Item>;

  void add(Item&& item, std::uint32_t remaining) {
    if (items_.size() == items_.capacity()) {
      const std::uint64_t additional = detail::saturated_next(remaining);
      const std::uint64_t capacity =
          items_.empty() ? std::max<std::uint64_t>(4, additional)
                         : std::max<std::uint64_t>({2 * std::uint64_t{items_.capacity()},
                                                    items_.size() + additional, 4});
      support::check_capacity(capacity, ITEM_BYTES<Item>);
      items_.reserve(static_cast<std::size_t>(capacity));
    }
    items_.push_back(std::move(item));
  }
  Result result() && { return std::move(items_); }
  std::size_t capacity() const { return items_.capacity(); }

 private:
  std::vector<Item> items_;
};

// Drains the source through the step into the sink, one item per element, in production order.
// The source is the collection's: it is released (its bar closed) before the sink's items on
// every path, an abort or an interruption included.
template <class Sink, class Source, class Step>
typename Sink::Result collect_samples(Source&& moved_source, Step& step) {
  Sink sink;
  Source source = std::move(moved_source);  // destroyed before `sink` while an abort passes
  support::InterruptPoll poll;
  while (auto item = step(source)) {
    sink.add(std::move(*item), source.remaining());
    poll.tick();
  }
  source.release();
  return std::move(sink).result();
}

// ---------------------------------------------------------------------------------------------
// The driver

// Samples walks of `length` points by `method` on lattice `kind`, turns each into a structure
// scaled so that consecutive points lie `arc_length` apart, and makes one item of each through
// `use.evaluate(Structure&&)`, collected by the use's `Sink` (VectorSink keeps them all in
// production order). Returns what the sink made of them; the caller owns it.
template <class Use>
typename Use::Sink::Result sample_walks(const Use& use, std::uint32_t length,
                                        std::uint32_t sample_size, const SamplingMethod& method,
                                        LatticeKind kind, double arc_length, bool pbar) {
  using Item = typename Use::Item;
  using Sink = typename Use::Sink;
  return coilwalk::with_lattice(kind, [&](auto lattice) -> typename Sink::Result {
    using L = decltype(lattice);
    const double scale = arc_length / coilwalk::bond_length(lattice);

    if (method.tag == SamplingMethod::Tag::enumerate) {
      EnumerationSource<L> source(coilwalk::WalkEnumerator<L>(lattice, length), pbar);
      auto step = [&](EnumerationSource<L>& src) -> std::optional<Item> {
        const coilwalk::Walk* walk = src.advance();
        if (walk == nullptr) return std::nullopt;
        return use.evaluate(walk_to_structure(*walk, scale));
      };
      return collect_samples<Sink>(std::move(source), step);
    }
    if (method.tag == SamplingMethod::Tag::dimerize) {
      CounterSource source(sample_size, pbar);
      auto step = [&](CounterSource& src) -> std::optional<Item> {
        if (!src.advance()) return std::nullopt;
        const coilwalk::Walk walk = coilwalk::dimerize_walk(lattice, length);
        return use.evaluate(walk_to_structure(walk, scale));
      };
      return collect_samples<Sink>(std::move(source), step);
    }
    // "pivot": the chain is thermalized before any bar is drawn, and released after the source.
    auto chain =
        coilwalk::new_pivot_chain(lattice, length, coilwalk::thread_rng(),
                                  method.thermalization_factor, method.autocorrelation_factor);
    CounterSource source(sample_size, pbar);
    auto step = [&](CounterSource& src) -> std::optional<Item> {
      if (!src.advance()) return std::nullopt;
      return use.evaluate(walk_to_structure(coilwalk::next_sample(chain), scale));
    };
    return collect_samples<Sink>(std::move(source), step);
  });
}

// The sampling use of `sample_solutions`: the structure is the item.
struct SamplingUse {
  using Item = Structure;
  using Sink = VectorSink<Item>;
  Structure evaluate(Structure&& structure) const { return std::move(structure); }
};

}  // namespace karvel
