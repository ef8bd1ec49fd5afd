// Names for the cases of a parameterised test, made from a text of each case
// so that listings and `ctest -R` show what a case is instead of a byte dump.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vqtest {

// Letters and digits are kept, every other run of ASCII becomes one '_',
// bytes beyond ASCII are shown in hex ("B\xC3\xBCcher" -> "B_C3BC_cher").
// Empty texts are named "empty".
inline std::string param_name_of(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string name;
  bool in_bytes = false;
  auto separate = [&name] {
    if (!name.empty() && name.back() != '_') name.push_back('_');
  };
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      if (!in_bytes) separate();
      name.push_back(kHex[byte >> 4]);
      name.push_back(kHex[byte & 0x0F]);
      in_bytes = true;
      continue;
    }
    if (in_bytes) separate();
    in_bytes = false;
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum) {
      name.push_back(c);
    } else {
      separate();
    }
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name.empty() ? "empty" : name;
}

// The fourth argument of INSTANTIATE_TEST_SUITE_P: names each case by the text
// `describe` gives for it (a member pointer or a function of the case).
// GoogleTest refuses two cases of one name when it lists the tests, so a clash
// fails the build; for texts that may come out alike use the table form below.
template <typename Case, typename Describe>
auto param_names(Describe describe) {
  return [describe](const ::testing::TestParamInfo<Case>& info) {
    return param_name_of(std::string(std::invoke(describe, info.param)));
  };
}
template <typename Case, typename Text>
auto param_names(Text Case::*field) {
  return [field](const ::testing::TestParamInfo<Case>& info) {
    return param_name_of(std::string(info.param.*field));
  };
}

// The same for the table the cases come from (testing::ValuesIn(cases)): a
// name that is already taken gets "_2", "_3", ... in the order of the table.
// GoogleTest keeps no generator between calls, so the names are worked out
// from the whole table each time.
template <typename Case, std::size_t N, typename Describe>
auto param_names(const Case (&cases)[N], Describe describe) {
  return [&cases, describe](const ::testing::TestParamInfo<Case>& info) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i <= info.index && i < N; ++i) {
      const std::string base = param_name_of(std::string(std::invoke(describe, cases[i])));
      std::string name = base;
      for (int n = 2; std::find(names.begin(), names.end(), name) != names.end(); ++n) {
        name = base + "_" + std::to_string(n);
      }
      names.push_back(name);
    }
    return names.back();
  };
}

}  // namespace vqtest
