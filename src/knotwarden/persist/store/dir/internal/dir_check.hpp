// The first line of every StoreDir operation that takes a name: a name that
// is not a store name never reaches the files. Only for the directory
// implementations.
#pragma once

#include "knotwarden/persist/store/dir/store_dir.hpp"

#define KW_DIR_CHECK(name)                                                       \
  do {                                                                          \
    if (auto kw_dir_check = ::knotwarden::persist::check_store_name(name);      \
        !kw_dir_check) {                                                        \
      return std::unexpected(std::move(kw_dir_check).error());                  \
    }                                                                           \
  } while (false)
