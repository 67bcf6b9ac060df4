#include "knotwarden/persist/store/dir/simulated_store_dir.hpp"

#include "knotwarden/persist/store/dir/fs_dir.hpp"

namespace knotwarden::persist {

SimulatedStoreDir::SimulatedStoreDir(std::string root)
    : root_(std::move(root)), dir_(make_fs_dir(root_, faults_)) {}

std::string SimulatedStoreDir::fired_on() const {
  const std::string path = faults_.fired_on();
  if (path == root_) return "";
  if (path.starts_with(root_ + "/")) return path.substr(root_.size() + 1);
  return path;
}

void SimulatedStoreDir::crash() {
  disk_.crash();
  // The old directory held the root open; after a reboot a store opens it
  // afresh.
  const std::lock_guard lock(mu_);
  dir_ = make_fs_dir(root_, faults_);
}

std::shared_ptr<StoreDir> SimulatedStoreDir::dir() const {
  const std::lock_guard lock(mu_);
  return dir_;
}

}  // namespace knotwarden::persist
