// minimize.cpp: `minimize_rmsd` and `minimize_cost`, the structure of least value over every
// enumerated walk.
#include "minimize.hpp"

#include <optional>
#include <utility>

#include "names.hpp"
#include "sampling.hpp"
#include "support/panic.hpp"
#include "total_order.hpp"

namespace karvel {

namespace {

// Keeps only the best item so far: a later item replaces it only when its key is strictly
// smaller, so the first walk of least value wins, as it would if every item were kept to the end,
// while memory stays constant in the number of walks.
class BestSink {
 public:
  using Result = std::optional<ScoredStructure>;

  void add(ScoredStructure&& item, std::uint32_t /*remaining*/) {
    if (!best_ || total_order_key(item.value) < total_order_key(best_->value)) {
      best_ = std::move(item);
    }
  }
  Result result() && { return std::move(best_); }

 private:
  Result best_;
};

// The minimize use: the item keeps the scored coordinates and their value; exactly one of the
// RMSD and the cost is computed. No cost sees the structure itself (each gets fresh objects made
// from it), so the scored coordinates are kept as they are instead of a copy.
struct MinimizeUse {
  using Item = ScoredStructure;
  using Sink = BestSink;

  const Objective& objective;

  ScoredStructure evaluate(Structure&& structure) const {
    const double value = std::holds_alternative<RmsdCost>(objective)
                             ? min_rmsd(std::get<RmsdCost>(objective).ground_truth, structure)
                             : evaluate_cost(std::get<Cost>(objective), structure);
    return ScoredStructure{std::move(structure), value};
  }
};

}  // namespace

Structure minimize_walk(std::uint32_t length, double arc_length, Objective objective,
                        LatticeKind kind, bool pbar) {
  constexpr SamplingMethod ENUMERATE{SamplingMethod::Tag::enumerate, 0, 0};
  std::optional<ScoredStructure> best =
      sample_walks(MinimizeUse{objective}, length, 0, ENUMERATE, kind, arc_length, pbar);
  if (!best) support::panic("There is no walk of this length to minimize over, so no value !");
  return std::move(best->structure);
}

Structure minimize_rmsd(std::vector<Structure> gt, std::string_view lattice, double arc_length,
                        bool pbar) {
  if (gt.empty()) support::panic("assertion failed: gt.len() > 0");
  const LatticeKind kind = parse_lattice(lattice);
  const std::uint32_t length = static_cast<std::uint32_t>(gt.front().size());
  Objective objective(std::in_place_type<RmsdCost>, RmsdCost{ground_truth_from_models(gt)});
  return minimize_walk(length, arc_length, std::move(objective), kind, pbar);
}

Structure minimize_cost(std::string seq, Cost cost, std::string_view lattice, double arc_length,
                        bool pbar) {
  Objective objective(std::in_place_type<Cost>, std::move(cost));
  const LatticeKind kind = parse_lattice(lattice);
  return minimize_walk(static_cast<std::uint32_t>(seq.size()), arc_length, std::move(objective),
                       kind, pbar);
}

}  // namespace karvel
