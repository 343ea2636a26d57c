// The reference of the parameter file (docs/parameter-file.md) against the
// reader: every keyword the reader dispatches on is named in the reference,
// and the parameter files of the guides and of the e2e fixtures use only
// words the reference names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path source_dir = TVN_SOURCE_DIR;

std::string read_file(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool word_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '_' || c == '-';
}

std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> w;
  std::string cur;
  for (char c : text + ' ') {
    if (word_char(c)) {
      cur += c;
    } else if (!cur.empty()) {
      w.push_back(cur);
      cur.clear();
    }
  }
  return w;
}

bool starts(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

// The words the reference names: those of its code spans and of its
// examples (the lines of code blocks, indented by four blanks), upper-cased.
std::set<std::string> reference_words() {
  const std::string text = read_file(source_dir / "docs" / "parameter-file.md");
  std::set<std::string> words;
  static const std::regex span("`([^`]+)`");
  for (std::sregex_iterator m(text.begin(), text.end(), span), end; m != end; ++m)
    for (const std::string& w : split_words((*m)[1].str())) words.insert(upper(w));
  std::istringstream lines(text);
  for (std::string l; std::getline(lines, l);)
    if (starts(l, "    "))
      for (const std::string& w : split_words(l)) words.insert(upper(w));
  return words;
}

// The reader compares the beginning of what the file holds with its
// keyword: a keyword is named when a word of the reference begins with it.
bool names_keyword(const std::set<std::string>& words, const std::string& key) {
  return std::any_of(words.begin(), words.end(), [&](const std::string& w) { return starts(w, key); });
}

// A word of a parameter file is named when the reference names it, names a
// word it begins with (three letters at least: the reader reads no fewer),
// or names a word that begins with it (an abbreviation).
bool names_used(const std::set<std::string>& words, const std::string& used) {
  const std::string u = upper(used);
  if (words.count(u)) return true;
  for (const std::string& w : words) {
    if (w.size() >= 3 && starts(u, w)) return true;
    if (u.size() >= 3 && starts(w, u)) return true;
  }
  return false;
}

// ------------------------------------------------------- the reader's words
// Keywords of the reader: the texts its dispatch compares a word of the file
// with, and the entries of its keyword tables. Compared texts that are
// values the reader sets itself are not words of the file.
const std::set<std::string> not_words = {
    "XXX",    // the code of a covariable or random effect without one
    "AR",     // letters 5 and 6 of FIXVAR, which tell it from other lines
    "G1",     // letters 4 and 5 of DIAG1
    "I4",     // the types of the value readers
    "R8",
    "BEST",   // the kind of file a check of its existence is for
    "NSNPS",  // the count files that override a number, by their names
};

bool keyword_text(const std::string& s) {
  static const std::regex form("[A-Z+][A-Z0-9+_-]+");
  return std::regex_match(s, form) && !not_words.count(s);
}

struct Found {
  std::string file;
  std::string text;
};

std::vector<Found> reader_keywords() {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(source_dir / "src" / "parfile"))
    if (e.path().extension() == ".cpp") files.push_back(e.path());
  // the model terms' forms are read where the model meets the data
  for (const auto& e : fs::directory_iterator(source_dir / "src" / "data"))
    if (starts(e.path().filename().string(), "mudmap") && e.path().extension() == ".cpp")
      files.push_back(e.path());
  files.push_back(source_dir / "src" / "common" / "residualvars.h");
  std::sort(files.begin(), files.end());

  static const std::vector<std::regex> compared = {
      std::regex(R"re([=!]=\s*"([^"]+)")re"),
      std::regex(R"re("([^"]+)"\s*[=!]=)re"),
      std::regex(R"re(\b(?:is|starts|starts_with)\((?:\s*\w+\s*,)?\s*"([^"]+)"\s*\))re"),
      std::regex(R"re(compare\(\s*\d+\s*,\s*\d+\s*,\s*"([^"]+)"\s*\))re"),
      // tables: the limits, the inbuilt designs, the bases of random regression
      std::regex(R"re(\{"([A-Z][A-Z0-9]*)",\s*(?:&parameters_t|"[a-z0-9]+",|-?\d+\}))re"),
  };
  static const std::regex table(R"((?:special_words\s*=|rpt_options)\s*\{([^}]*)\})");
  static const std::regex literal("\"([^\"]+)\"");
  std::vector<Found> out;
  for (const fs::path& p : files) {
    const std::string text = read_file(p);
    const std::string name = p.filename().string();
    for (const std::regex& r : compared)
      for (std::sregex_iterator m(text.begin(), text.end(), r), end; m != end; ++m)
        if (keyword_text((*m)[1].str())) out.push_back({name, (*m)[1].str()});
    for (std::sregex_iterator t(text.begin(), text.end(), table), end; t != end; ++t) {
      const std::string body = (*t)[1].str();
      for (std::sregex_iterator m(body.begin(), body.end(), literal); m != end; ++m)
        if (keyword_text((*m)[1].str())) out.push_back({name, (*m)[1].str()});
    }
  }
  return out;
}

TEST(ParameterFileReference, NamesEveryKeywordOfTheReader) {
  const std::set<std::string> words = reference_words();
  const std::vector<Found> keys = reader_keywords();
  std::set<std::string> texts;
  for (const Found& k : keys) texts.insert(k.text);
  // the dispatch was found: the top-level keywords, the SPECIAL table, the
  // options of the H-inverse, the covariance structures and the limits
  for (const char* k : {"MOD", "VAR", "SPE", "SE+", "HINV", "BSOLVE-SNP", "OME", "NRM", "PEQ", "LEG",
                        "MAXTRA", "TSELECT", "F7M"})
    EXPECT_TRUE(texts.count(k)) << "the reader's keyword " << k << " was not found in its sources";
  std::set<std::string> missing;
  for (const Found& k : keys)
    if (!names_keyword(words, k.text)) missing.insert("\"" + k.text + "\" (" + k.file + ")");
  std::string list;
  for (const std::string& m : missing) list += "\n  " + m;
  EXPECT_TRUE(missing.empty()) << "keywords of the reader that docs/parameter-file.md does not name:" << list;
}

// ------------------------------------------------------- the files' words
bool number(const std::string& t) {
  if (t.empty()) return false;
  size_t i = t[0] == '-' || t[0] == '+' ? 1 : 0;
  return i < t.size() && (std::isdigit(static_cast<unsigned char>(t[i])) || t[i] == '.');
}

std::vector<std::string> tokens(const std::string& line) {
  std::vector<std::string> t;
  std::istringstream s(line);
  for (std::string w; s >> w;) t.push_back(w);
  return t;
}

// The words of a parameter file in the places where the reader takes
// keywords (not names, numbers or free text), with their line numbers.
std::vector<std::pair<int, std::string>> keyword_uses(const fs::path& p) {
  std::vector<std::pair<int, std::string>> uses;
  std::ifstream f(p);
  std::string block;  // the open block: DAT, MOD, SPE, SE+, POO, ZER, PSE, FIX
  bool values = false;  // after a VAR line: its value lines
  int n = 0;
  for (std::string line; std::getline(f, line);) {
    ++n;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::replace(line.begin(), line.end(), '\t', ' ');
    if (line.size() > 90) line.resize(90);
    const std::vector<std::string> t = tokens(line);
    if (t.empty() || t[0][0] == '#') continue;
    const std::string key = upper(t[0]);
    const auto use = [&](const std::string& w) { uses.emplace_back(n, w); };
    // the word after a name and numbers (a structure, a qualifier)
    const auto option_after = [&](size_t from) {
      for (size_t i = from; i < t.size(); ++i)
        if (!number(t[i])) return use(t[i]);
    };
    // the basis inside a term "name(order,BASIS,control)"
    const auto basis = [&](const std::string& term) {
      const size_t a = term.find(','), b = term.find_first_of(",)", a + 1);
      if (a != std::string::npos && b != std::string::npos && !number(term.substr(a + 1, b - a - 1)))
        use(term.substr(a + 1, b - a - 1));
    };
    if (!block.empty()) {
      if (starts(key, "END")) {
        block.clear();
        continue;
      }
      if (block == "MOD") {
        use(t[0]);
        if (t.size() > 1) basis(t[1]);
        if (starts(key, "RAN") && t.size() > 2 && !number(t[2])) use(t[2]);
      } else if (block == "SPE") {
        if (number(t[0])) continue;  // values of a GGROUP or PENALTY line
        use(t[0]);
        if ((starts(key, "HINV") || starts(key, "S1STEP") || starts(key, "S2STEP") ||
             starts(key, "PENAL")) && t.size() > 1)
          use(t[1]);
      } else if (block == "SE+" || block == "POO") {
        if (!number(t[0])) use(t[0]);
      } else if (block == "FIX") {
        if (t.size() > 1 && !number(t[1])) use(t[1]);
      } else if (block == "DAT") {
        if (starts(key, "TRN") || starts(key, "NAM")) use(t[0]);
      }
      continue;  // names and numbers of the other blocks
    }
    if (values && (number(t[0]) || t[0] == "+")) continue;
    values = false;
    use(t[0]);
    const std::string k3 = key.substr(0, 3);
    if (k3 == "RUN" || k3 == "COM" || k3 == "MRK" || k3 == "STA") continue;
    if (k3 == "ANA") {
      option_after(1);
      if (t.size() > 2 && !number(t[2])) use(t[2]);
    } else if (k3 == "DAT" || k3 == "PED") {
      for (size_t i = 2; i < t.size(); ++i)
        if (!number(t[i])) use(t[i]);
      if (k3 == "DAT") block = "DAT";
    } else if (k3 == "VAR") {
      option_after(2);
      values = true;
    } else if (k3 == "MOD") {
      if (t.size() > 1) use(t[1]);
      block = "MOD";
    } else if (k3 == "OVE") {
      if (t.size() > 1) use(t[1]);
    } else if (k3 == "ZER" || k3 == "PSE" || k3 == "SE+" || k3 == "FIX" || k3 == "POO" || k3 == "SPE") {
      block = k3;
    }
  }
  return uses;
}

std::vector<fs::path> parameter_files() {
  std::vector<fs::path> files;
  for (const fs::path dir : {source_dir / "examples", source_dir / "tests" / "e2e" / "fixtures"})
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file() && e.path().extension() == ".par") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

TEST(ParameterFileReference, NamesEveryKeywordTheGuidesAndFixturesUse) {
  const std::set<std::string> words = reference_words();
  const std::vector<fs::path> files = parameter_files();
  ASSERT_FALSE(files.empty());
  std::string list;
  for (const fs::path& p : files)
    for (const auto& [line, w] : keyword_uses(p))
      if (!names_used(words, w))
        list += "\n  " + fs::relative(p, source_dir).string() + ":" + std::to_string(line) + " \"" + w + "\"";
  EXPECT_TRUE(list.empty()) << "words of parameter files that docs/parameter-file.md does not name:" << list;
}

// The walker finds the words in their places: a misspelt keyword in each
// place is reported, names and values are not.
TEST(ParameterFileReference, WalkerTakesKeywordsNotNames) {
  const fs::path p = fs::temp_directory_path() / "tvn_docs_walker.par";
  {
    std::ofstream f(p);
    f << "# comment HERITABILITY\nANALYSIS MUV 2\nDATA d.dat\n  TR1 weightx 20\nEND\n"
         "MODEL\n  FXI herdy\n  RAN animal NMR\n  TR weight 1 -9\nEND\n"
         "VAR residual 2 DAIG\n  1.0 0.0\n  1.0\nSPECIAL\n  HINV OMGEA 0.9\n  BOGUS\nEND\n";
  }
  std::vector<std::string> found;
  for (const auto& u : keyword_uses(p)) found.push_back(u.second);
  fs::remove(p);
  for (const char* w : {"FXI", "NMR", "DAIG", "OMGEA", "BOGUS"})
    EXPECT_NE(std::find(found.begin(), found.end(), w), found.end()) << w;
  for (const char* w : {"HERITABILITY", "weightx", "herdy", "animal", "residual", "1.0"})
    EXPECT_EQ(std::find(found.begin(), found.end(), w), found.end()) << w;
  const std::set<std::string> words = reference_words();
  for (const char* w : {"FXI", "NMR", "DAIG", "OMGEA", "BOGUS"}) EXPECT_FALSE(names_used(words, w)) << w;
  for (const char* w : {"NRM", "DIAG", "OMEGA", "MOD", "SPECIAL", "TR"}) EXPECT_TRUE(names_used(words, w)) << w;
}

}  // namespace
