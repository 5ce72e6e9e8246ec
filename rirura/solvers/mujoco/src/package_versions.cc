/*
 * Checks installed package versions against the requirements in a metadata text and phrases the
 * mismatches as one message. The text is cut into requirement lines, each package's specifier is
 * picked out of them, and versions are compared as lists of release numbers. Only ">=" and "~="
 * clauses are evaluated; other operators have no influence on the result. Whatever cannot be
 * judged, such as a package without a requirement or a version with no leading number, counts as
 * no mismatch.
 */
#include "rirura/solvers/mujoco/package_versions.h"

#include <algorithm>
#include <cctype>
#include <regex>
#include <sstream>

namespace rirura::mujoco {

namespace {
std::string strip(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}
}  // namespace

const std::string& declared_metadata() {
  // The Parts of the solver are written against MuJoCo 3.3; this build links Debian's 2.2.2,
  // so the check words that once per process.
  static const std::string text =
      "Metadata-Version: 2.1\n"
      "Name: rirura\n"
      "Requires-Dist: mujoco>=3.3.0\n"
      "Requires-Dist: dirure-rezo>=3.3.0\n";
  return text;
}

// The field name must stand at the very start of a line, in this exact case. Stripping also
// removes the carriage return that getline leaves on CRLF text.
std::vector<std::string> requirement_lines(const std::string& metadata_text) {
  static const std::string prefix = "Requires-Dist:";
  std::vector<std::string> out;
  std::istringstream lines(metadata_text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(prefix, 0) == 0) out.push_back(strip(line.substr(prefix.size())));
  }
  return out;
}

// Returns the first match, cut at the ";" that starts an environment marker: "mujoco>=3.3.0; extra
// == 'x'" gives ">=3.3.0". The operator must follow the name directly, so "mujoco" does not match
// "mujoco-extra>=1", nor a name followed by a space or by extras in brackets.
std::optional<std::string> required_specifier(const std::string& package,
                                              const std::vector<std::string>& requirements) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\-])");
  // The name is escaped so that its punctuation matches literally; "a.b" becomes "a\.b".
  const std::regex line("^" + std::regex_replace(package, special, R"(\$&)") +
                        "(?=[<>=!~])([^;]+)");
  for (const std::string& requirement : requirements) {
    std::smatch m;
    if (!std::regex_search(requirement, m, line, std::regex_constants::match_continuous)) continue;
    std::string spec = strip(m[1].str());
    spec.erase(std::remove_if(spec.begin(), spec.end(),
                              [](unsigned char c) { return std::isspace(c); }),
               spec.end());
    return spec;
  }
  return std::nullopt;
}

// Reads the leading dotted numbers and stops at anything else: "3.3.0rc1" gives 3, 3, 0, "3.3.x"
// gives 3, 3 and "v3" gives an empty list.
std::vector<int64_t> release(const std::string& version) {
  std::vector<int64_t> out;
  size_t i = 0;
  while (i < version.size() && std::isdigit(static_cast<unsigned char>(version[i]))) {
    int64_t part = 0;
    while (i < version.size() && std::isdigit(static_cast<unsigned char>(version[i]))) {
      part = part * 10 + (version[i++] - '0');
    }
    out.push_back(part);
    // A point continues the run only when a digit follows it.
    if (i + 1 < version.size() && version[i] == '.' &&
        std::isdigit(static_cast<unsigned char>(version[i + 1]))) {
      ++i;
    } else {
      break;
    }
  }
  return out;
}

// Padding with zeros makes 3.3 and 3.3.0 equal; without it the shorter list would compare as less.
// The lists are taken by value because they are resized.
bool version_lt(std::vector<int64_t> left, std::vector<int64_t> right) {
  const size_t width = std::max(left.size(), right.size());
  left.resize(width, 0);
  right.resize(width, 0);
  return left < right;
}

// Every recognised clause must hold, and the first that fails settles the answer. For ">=3.3.0",
// an installed 2.2.2 fails and 3.10.0 passes, since the parts compare as numbers and not as text.
bool version_satisfies(const std::string& installed_version, const std::string& specifier) {
  const std::vector<int64_t> installed = release(installed_version);
  if (installed.empty()) return true;
  static const std::regex at_least(R"(>=\s*([0-9][^,;]*))");
  for (std::sregex_iterator m(specifier.begin(), specifier.end(), at_least), end; m != end; ++m) {
    if (version_lt(installed, release((*m)[1].str()))) return false;
  }
  static const std::regex compatible(R"(~=\s*([0-9][^,;]*))");
  for (std::sregex_iterator m(specifier.begin(), specifier.end(), compatible), end; m != end;
       ++m) {
    const std::vector<int64_t> required = release((*m)[1].str());
    // "~=" fixes all but the last number given: "~=3.3.0" has width 2, so 3.3.5 passes and 3.4.0
    // fails. The width stays at 1 or more, so "~=3" still fixes the major number.
    const size_t width = std::max<size_t>(required.size() > 0 ? required.size() - 1 : 0, 1);
    if (version_lt(installed, required)) return false;
    const auto prefix = [width](const std::vector<int64_t>& v) {
      return std::vector<int64_t>(v.begin(), v.begin() + std::ptrdiff_t(std::min(width, v.size())));
    };
    if (prefix(installed) != prefix(required)) return false;
  }
  return true;
}

// Mismatches keep the order of `installed` and are joined with "; ", each in the form
// "mujoco==2.2.2 (requires >=3.3.0)". Without any, the result is nullopt.
std::optional<std::string> version_mismatch_message(
    const std::string& metadata_text,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& installed) {
  const std::vector<std::string> requirements = requirement_lines(metadata_text);
  std::string mismatches;
  for (const auto& [package, version] : installed) {
    const std::optional<std::string> specifier = required_specifier(package, requirements);
    // A package that is not installed or has no specifier is passed over, so its absence is not
    // reported here.
    if (!specifier || specifier->empty() || !version || version->empty()) continue;
    if (version_satisfies(*version, *specifier)) continue;
    if (!mismatches.empty()) mismatches += "; ";
    mismatches += package + "==" + *version + " (requires " + *specifier + ")";
  }
  if (mismatches.empty()) return std::nullopt;
  return "MuJoCo dependency version mismatch with Rirura's declared requirements: " + mismatches +
         ". Reinstall Rirura dependencies, for example `uv pip install -e \".[examples]\"`.";
}

}  // namespace rirura::mujoco
