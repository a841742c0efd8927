// The member names that cannot be model stores: one list, for the readers (ROC SOURCE=,
// RESTORE=) and for the writer (STORE=), so a name is refused when it is written rather than
// saved as a store that no step can read.
#pragma once

#include <array>
#include <cctype>
#include <string>
#include <string_view>

namespace kav::store {

inline constexpr std::array<std::string_view, 3> kReservedStoreNames = {"PROFILE", "REGSTRY", "TEMPLAT"};

// True when `member` (the part after "lib.", in any case) is a reserved name.
//   IsReservedStoreName("profile") == true; IsReservedStoreName("cox1") == false
inline bool IsReservedStoreName(std::string_view member) {
  for (std::string_view r : kReservedStoreNames) {
    if (member.size() != r.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < r.size() && same; ++i) {
      same = std::toupper(static_cast<unsigned char>(member[i])) == r[i];
    }
    if (same) return true;
  }
  return false;
}

// The member part of a store name: "lib.name" gives "name", a one-level "name" itself.
inline std::string_view StoreMemberName(std::string_view storeName) {
  const auto dot = storeName.find('.');
  return dot == std::string_view::npos ? storeName : storeName.substr(dot + 1);
}

// Why a reserved name cannot be a store: "PROFILE is a reserved member name (PROFILE, REGSTRY
// and TEMPLAT cannot be model stores)".
inline std::string ReservedStoreNameReason(std::string_view storeName) {
  std::string member(StoreMemberName(storeName));
  for (char& c : member) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return member + " is a reserved member name (" + std::string(kReservedStoreNames[0]) + ", " +
         std::string(kReservedStoreNames[1]) + " and " + std::string(kReservedStoreNames[2]) +
         " cannot be model stores)";
}

}  // namespace kav::store
