// bench_data.hpp: the fixtures of tests/data as the C++ benchmarks read them. Only the shapes of
// these files are understood (no general JSON): a "models" array nesting models, points and
// coordinates, a one-line "sequence" string, and a dict of dicts of numbers keyed by letters.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "structure.hpp"

namespace bench_data {

// The build names the fixtures' folder (source paths are stripped of their prefix in the objects,
// so that __FILE__ would only hold from the source tree's root).
inline std::string read_fixture(const std::string& name) {
  const std::string path = std::string(KARVEL_FIXTURE_DIR) + "/" + name;
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The "models" array of a trace file such as 1l2y_ca.json: models of [x, y, z] points.
inline std::vector<karvel::Structure> load_models(const std::string& name) {
  const std::string text = read_fixture(name);
  std::size_t pos = text.find("\"models\"");
  if (pos == std::string::npos) throw std::runtime_error("no models in " + name);
  pos = text.find('[', pos);

  std::vector<karvel::Structure> models;
  std::vector<double> coords;
  int depth = 0;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c == '[') {
      if (++depth == 2) models.emplace_back();
    } else if (c == ']') {
      if (depth == 3) {
        if (coords.size() != 3) throw std::runtime_error("a point without three coordinates");
        models.back().push_back({coords[0], coords[1], coords[2]});
        coords.clear();
      }
      if (--depth == 0) break;
    } else if (depth == 3 && (c == '-' || (c >= '0' && c <= '9'))) {
      char* end = nullptr;
      coords.push_back(std::strtod(text.c_str() + pos, &end));
      pos = static_cast<std::size_t>(end - text.c_str()) - 1;
    }
  }
  return models;
}

// The "sequence" string of a trace file.
inline std::string load_sequence(const std::string& name) {
  const std::string text = read_fixture(name);
  std::size_t pos = text.find("\"sequence\"");
  if (pos == std::string::npos) throw std::runtime_error("no sequence in " + name);
  pos = text.find('"', pos + 10);
  const std::size_t end = text.find('"', pos + 1);
  return text.substr(pos + 1, end - pos - 1);
}

// A dict of dicts such as miyazawa_jernigan_1996.json: energies[a][b] for one-letter keys.
inline std::map<char, std::map<char, double>> load_pair_energies(const std::string& name) {
  const std::string text = read_fixture(name);
  std::map<char, std::map<char, double>> energies;
  int depth = 0;
  char outer = 0;
  char inner = 0;
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c == '{') {
      ++depth;
    } else if (c == '}') {
      --depth;
    } else if (c == '"') {
      const std::size_t end = text.find('"', pos + 1);
      if (end != pos + 2) throw std::runtime_error("a key of other than one letter in " + name);
      (depth == 1 ? outer : inner) = text[pos + 1];
      pos = end;
    } else if (depth == 2 && (c == '-' || (c >= '0' && c <= '9'))) {
      char* end = nullptr;
      energies[outer][inner] = std::strtod(text.c_str() + pos, &end);
      pos = static_cast<std::size_t>(end - text.c_str()) - 1;
    }
  }
  return energies;
}

// The `stats` call the benchmarks time, as the Python benchmarks make it: trp-cage's 38 models,
// the contact energies of Miyazawa and Jernigan (kmin 1, dmax 7.8), 10000 pivot samples with the
// default factors, bonds of 3.8.
namespace trp_cage_call {
inline constexpr std::uint32_t SAMPLES = 10000;
inline constexpr std::uint32_t THERMALIZATION_FACTOR = 100;
inline constexpr std::uint32_t AUTOCORRELATION_FACTOR = 10;
inline constexpr double ARC_LENGTH = 3.8;
inline constexpr std::uint32_t KMIN = 1;
inline constexpr double DMAX = 7.8;
}  // namespace trp_cage_call

}  // namespace bench_data
