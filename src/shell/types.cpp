/*
 * Looks up headers without regard to case and menu items by id at any depth; both lookups return
 * the first match as a view or pointer into the caller's data, valid only while that stays
 * unchanged.
 */
#include "shell/types.h"

#include <cctype>

namespace qm::shell {

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return std::string_view(value);
  return std::nullopt;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // tolower is undefined for negative values other than EOF, hence the casts to unsigned char.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

namespace {
const MenuItem* find_in(const std::vector<MenuItem>& items, std::string_view id) {
  for (const auto& item : items) {
    if (item.kind != MenuItem::Kind::separator && item.id == id) return &item;
    if (const MenuItem* inner = find_in(item.items, id)) return inner;
  }
  return nullptr;
}
}  // namespace

const MenuItem* find_menu_item(const Menu& menu, std::string_view id) { return find_in(menu.items, id); }

}  // namespace qm::shell
