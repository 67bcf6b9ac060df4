// Store: the handle of one open store (persist/store). The Python object
// holds a shared slot; every method releases the interpreter lock, takes the
// slot's mutex, works on the store and lets go before the lock is retaken,
// so the interpreter lock is never requested while a store lock is held. A
// closed slot answers "Error: the store is closed" (cause "closed").
//
// A store opened by this process is refused in a child made by fork(): the
// child's first call fails, and its copy of the handle never writes the
// parent's files, nor closes them when it goes.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "knotwarden/base/expected.hpp"
#include "knotwarden/base/os/fork_generation.hpp"
#include "knotwarden/base/os/word_wait.hpp"
#include "knotwarden/error/persist_error.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/persist/file/durable_file.hpp"
#include "knotwarden/persist/store/backup/backup.hpp"
#include "knotwarden/persist/store/dir/fs_dir.hpp"
#include "knotwarden/persist/store/dir/single_file_dir.hpp"
#include "knotwarden/persist/store/lineage/fork.hpp"
#include "knotwarden/persist/store/lineage/rollback.hpp"
#include "knotwarden/persist/store/maintenance/compaction.hpp"
#include "knotwarden/persist/store/maintenance/prune.hpp"
#include "knotwarden/persist/store/repair/repair.hpp"
#include "knotwarden/persist/store/store.hpp"
#include "knotwarden/persist/store/verify/verify.hpp"
#include "knotwarden/python/arguments.hpp"
#include "knotwarden/python/graph_methods.hpp"
#include "knotwarden/python/python_errors.hpp"
#include "knotwarden/python/python_types.hpp"
#include "knotwarden/value/uuid.hpp"

namespace knotwarden::python {

namespace {

using PE = error::PersistError;

// A mutex whose waiters take it in the order they came. A thread that
// calls verify() or checkpoint() in a loop lets a plain mutex go and takes
// it back before a waiting thread wakes, so the threads asking for
// store.graph could wait for as long as the loop runs. Two words and the
// kernel's wait on them, nothing to tear down: a child made by fork()
// while a parent thread waited here can still drop its copy (a condition
// variable's destruction would wait for that thread for ever).
class TurnMutex {
 public:
  // Takes a ticket and waits until it is called. With next_ and serving_ both 0, three threads
  // arriving draw 0, 1 and 2: the first enters at once, the others wait until serving_ reaches
  // their number. The relaxed add is enough for the ticket, since it need only be unique; the
  // acquire load of serving_ pairs with the release in unlock() and makes the last holder's writes
  // visible.
  void lock() {
    const std::uint64_t mine = next_.fetch_add(1, std::memory_order_relaxed);
    // The comparison uses the full 64-bit value, and it is repeated after each return from the
    // wait. So a wake meant for another ticket, or one without cause, costs one more turn of the
    // loop and cannot let a thread in early.
    for (std::uint64_t now = serving_.load(std::memory_order_acquire); now != mine;
         now = serving_.load(std::memory_order_acquire)) {
      // The wait is given the low 32 bits of the value just compared, not of a fresh read. The
      // value to sleep on must be the one that was found not to be our turn, or a change between
      // the two reads could be slept through.
      base::os::wait_on_low_half(serving_, static_cast<std::uint32_t>(now));
    }
  }
  // To be called by the holder alone: the add passes the turn to the next ticket whether or not
  // anyone has drawn it yet. If nobody has, next_ and serving_ are equal again and the next lock()
  // enters without waiting.
  void unlock() {
    serving_.fetch_add(1, std::memory_order_release);
    // Waiters with different tickets sleep on the same word, and just one of them has its turn
    // now. Waking a single thread could pick one whose turn has not come, which would go back to
    // sleep while the right one slept on, so the wake goes to all of them. This call touches
    // serving_ after the turn is given away, so the slot must still be alive here; callers hold
    // their own shared pointer to it.
    base::os::wake_all_on_low_half(serving_);
  }

 private:
  // The next ticket to hand out. next_ minus serving_ is the number of threads holding or waiting:
  // 5 and 3 mean that ticket 3 is inside and ticket 4 waits.
  std::atomic<std::uint64_t> next_{0};
  // The ticket whose turn it is. The turn moves on in unlock() alone, by one step each time, so a
  // ticket once drawn has to be waited for and released; giving one up would stop those behind it.
  std::atomic<std::uint64_t> serving_{0};
};

// The state shared by a Python Store object and the calls running on it. Each call copies the
// shared pointer before it lets the interpreter lock go, so the slot and its mutex stay alive
// until the call has unlocked. Closing empties the slot but keeps it, which is how later calls can
// still find it and be told that the store is closed.
struct StoreSlot {
  // A child made by fork() inherits mu as it was: held, if a thread of the
  // parent was in a store call. So the child looks at this first and never
  // takes mu for a store of its parent.
  const std::uint64_t fork_generation = base::os::fork_generation();
  // Held for the whole of a store call, long ones such as a backup or a verify included, so calls
  // on one handle run one after another. Closing holds it just long enough to take the store out.
  TurnMutex mu;
  // Set when an exception escapes the work of a store call and not cleared afterwards. From then
  // on store calls are refused, and close() returns without touching the store, which stays in the
  // slot until the slot's last reference goes.
  bool poisoned = false;                 // guarded by mu
  std::shared_ptr<persist::Store> store;  // guarded by mu; null once closed
};

// The instance layout. The shared pointer is held through a plain pointer because the type's
// allocator hands out zeroed memory and runs no C++ constructor: a null pointer is a valid state
// there, and store_dealloc tests for it.
struct StoreObject {
  PyObject_HEAD
  std::shared_ptr<StoreSlot>* slot;  // owned; set by the constructors
};

// The cast holds because PyObject_HEAD comes first in StoreObject and the type cannot be
// subclassed, so an object that reaches these methods as self has exactly this layout.
StoreObject* as_store(PyObject* self) { return reinterpret_cast<StoreObject*>(self); }

// The method table has one function pointer type for all calling conventions, and the METH_ flags
// beside the entry tell the interpreter the real signature. The cast hides any mismatch from the
// compiler, so a function whose parameters change needs its flags checked by hand. Going through
// void (*)() keeps the compiler's function cast warning quiet.
template <auto F>
PyCFunction store_cfunction() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

// What a store call answers without the interpreter lock: a value, or the
// error's hand-over (rendered while the store's locks are held, raised once
// the interpreter lock is back).
template <typename T>
using StoreAnswer = std::expected<T, error::ErrorHandOver>;

// Called inside the lambdas that run without the interpreter lock. The error becomes plain C++
// data there, because a Python exception may be set only by a thread that holds the interpreter
// lock; raise_answer does that part later.
error::ErrorHandOver store_hand_over(const PE& e) { return error::hand_over_store_error(e); }

// Builds the hand-over for refusals that come from the slot and not from the store, so there is no
// PersistError behind them. The poisoned and the closed slot are the two users.
error::ErrorHandOver store_fixed_refusal(std::string message, error::StoreCause cause) {
  error::ErrorHandOver h;
  h.message = std::move(message);
  h.cause = cause;
  return h;
}

// The second half of the hand-over: it needs the interpreter lock, so it is called after
// without_interpreter_lock has returned. Callers return its result directly as the method's own.
PyObject* raise_answer(const ModuleState& state, const error::ErrorHandOver& e) { return raise_error(state, e); }

// The store-call pattern: `work` runs on the open store with the slot's
// mutex held and the interpreter lock released.
template <typename T, typename Work>
StoreAnswer<T> store_call(PyObject* self, Work&& work) {
  // Copied while the interpreter lock is still held. From here on the call no longer reads the
  // Python object, and the mutex it is about to take cannot be destroyed under it.
  std::shared_ptr<StoreSlot> slot = *as_store(self)->slot;
  return without_interpreter_lock([&]() -> StoreAnswer<T> {
    // Comes before the mutex on purpose. In a child of fork() the mutex is a copy taken at an
    // arbitrary moment: if a thread of the parent was inside, its ticket is never released here
    // and a lock() would wait without end. Comparing the two generation numbers needs no lock,
    // since the slot's one is const.
    if (slot->fork_generation != base::os::fork_generation()) {
      return std::unexpected(store_hand_over(persist::Store::refusal_after_fork("use the store")));
    }
    // Waits behind earlier callers in order of arrival. The lock lives in the lambda, so it is
    // released when the lambda returns, after the answer has been built and before the interpreter
    // lock is taken again.
    std::unique_lock lock(slot->mu);
    // Tested before the store pointer, so a poisoned slot answers with the poisoned cause even
    // though its store is still there.
    if (slot->poisoned) {
      return std::unexpected(store_fixed_refusal("Error: the store lock is poisoned", error::StoreCause::kLockPoisoned));
    }
    // The store is null after a close. This can also be met by a call that was queued on the mutex
    // while another thread closed the store, which is why the test belongs after the lock.
    if (!slot->store) return std::unexpected(store_fixed_refusal("Error: the store is closed", error::StoreCause::kClosed));
    // Asks the store as well as the slot whether it came through a fork, since each keeps its own
    // view. The refusal, if there is one, is the store's own; if the store raises no objection the
    // call goes on.
    if (slot->store->inherited_through_fork()) {
      if (auto r = slot->store->check_store_state("use the store"); !r) return std::unexpected(store_hand_over(r.error()));
    }
    // Ordinary failures come back as the unexpected side of the answer and leave the slot usable.
    // An exception, an allocation failure for instance, may have cut the store's work off halfway,
    // so the slot is marked before the exception goes on. The lock was taken outside the try block
    // and is therefore still held when poisoned is written.
    try {
      return work(*slot->store);
    } catch (...) {
      slot->poisoned = true;
      throw;
    }
  });
}

// Runs when the last Python reference goes, whether or not close() was called. The type is read
// first, because self can no longer be read once its memory has been freed.
void store_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // The pointer is null when the object was allocated but never got its slot. Then there is no
  // store to drop, and just the memory and the type reference are given back.
  if (std::shared_ptr<StoreSlot>* slot = as_store(self)->slot) {
    // Dropping the last reference closes the store; its files may take a
    // moment, so the interpreter lock is let go meanwhile.
    std::shared_ptr<StoreSlot> owned = std::move(*slot);
    // The shared pointer was moved out first, so this frees an empty holder. The slot itself is
    // dropped by the reset below, where the interpreter lock is released; deleting a holder that
    // was still full would do the store's closing work with the interpreter lock held.
    delete slot;
    as_store(self)->slot = nullptr;
    Py_BEGIN_ALLOW_THREADS
    owned.reset();
    Py_END_ALLOW_THREADS
  }
  // An instance of a heap type owns a reference to its type, so the type is released last: it may
  // go away with this reference, and the free function was looked up from it. Without that decref
  // each Store object would leave one reference to the type behind.
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  Py_DECREF(type);
}

// Wraps an open store in a new Python object; the interpreter lock must be held. The store is
// taken over in both outcomes: on success the slot owns it, on failure it is dropped here and null
// is returned with the allocator's exception set.
PyObject* new_python_store(const ModuleState& state, std::shared_ptr<persist::Store> store) {
  PyTypeObject* type = state.store_type;
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  // Left alone, the parameter would be destroyed on return, with the interpreter lock held.
  // Dropping it explicitly allows other Python threads to run while the store is given up.
  if (self == nullptr) {
    Py_BEGIN_ALLOW_THREADS
    store.reset();
    Py_END_ALLOW_THREADS
    return nullptr;
  }
  // The slot records the fork generation as it is created, so the process that runs this line is
  // the one whose calls the slot will accept.
  auto slot = std::make_shared<StoreSlot>();
  slot->store = std::move(store);
  // The object is complete from here on. Until this assignment its slot pointer is the null left
  // by the allocator, which the deallocator copes with but store_call does not, so no other code
  // may see the object earlier.
  as_store(self)->slot = new std::shared_ptr<StoreSlot>(std::move(slot));
  return self;
}

// The damage policy of on_damage: white space around it ignored, letters in
// any case.
bool read_damage_policy(PyObject* arg, bool& continue_on_damage) {
  // An argument left out keeps the default. The test is for a null pointer, so an explicit None is
  // passed to read_str like any other object, unlike the checkpoint bounds, where is_absent
  // decides.
  std::string text = "maintenance";
  if (arg != nullptr && !read_str(arg, "on_damage", text)) return false;
  // For " Continue\n" the first kept index is 1 and the last is 8, so substr(1, 8) gives
  // "Continue", which is then lowered to "continue". A text of nothing but white space has no
  // first index; it becomes an empty policy and ends in the ValueError below instead of an out of
  // range substr.
  const auto first = text.find_first_not_of(" \t\n\r\f\v");
  const auto last = text.find_last_not_of(" \t\n\r\f\v");
  std::string policy = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
  // The lambda takes an unsigned char because std::tolower is undefined for negative values other
  // than EOF, and a plain char can be negative for bytes above 127, as in UTF-8 text.
  std::transform(policy.begin(), policy.end(), policy.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (policy == "maintenance" || policy == "continue") {
    continue_on_damage = policy == "continue";
    return true;
  }
  // The message quotes the policy after trimming and lowering, so " Fast " is reported as "fast".
  // The output flag is left untouched on this path.
  const std::string message = "unknown damage policy \"" + policy +
                              "\": expected \"maintenance\" (the default) or \"continue\"";
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return false;
}

// Store.create and Store.open.
PyObject* store_construct(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, bool create,
                          bool single_file) {
  // The shared body of the four constructors. They are class methods, so the first argument is the
  // Store class itself, and the module state is found through it. Arguments are read first, with
  // the interpreter lock held; the disk work follows without it, and the Python object is made at
  // the end.
  ModuleState* state = state_of_type(reinterpret_cast<PyTypeObject*>(cls));
  return guarded(state, [&]() -> PyObject* {
    if (state == nullptr) return nullptr;
    // The name under which argument errors are reported, so that a wrong call to open_file does
    // not speak of open.
    const char* name = create ? (single_file ? "create_file" : "create") : (single_file ? "open_file" : "open");
    // path, the checkpoint's two bounds, and on_damage for a new store.
    PyObject* parsed[4] = {nullptr, nullptr, nullptr, nullptr};
    // Two argument lists, because on_damage is accepted by the two creating forms and not by the
    // opening ones. The two numbers after the names are how many arguments may be positional and
    // how many are required: 1, 1 here for path, while checkpoint uses 1, 0 for its optional name.
    // The remaining names can be given by keyword only.
    if (create) {
      if (!parse_fastcall({name, {"path", "checkpoint_threshold", "checkpoint_records", "on_damage"}, 1, 1}, args,
                          nargs, kwnames, parsed)) {
        return nullptr;
      }
    } else if (!parse_fastcall({name, {"path", "checkpoint_threshold", "checkpoint_records"}, 1, 1}, args, nargs,
                               kwnames, std::span<PyObject*>(parsed, 3))) {
      return nullptr;
    }
    std::string path;
    if (!read_path(parsed[0], "path", path)) return nullptr;
    // The options start with their own defaults, and an argument that was not given leaves its
    // field alone.
    persist::StoreOptions options;
    // Absence is judged by the object and not by its value, so an explicit 0 is stored as 0. For
    // checkpoint_records this matters twice: a 0 that was passed also switches off the growing
    // bound below, because the caller has then fixed the number.
    if (!is_absent(parsed[1]) && !read_u64(parsed[1], "checkpoint_threshold", options.checkpoint_threshold)) {
      return nullptr;
    }
    if (!is_absent(parsed[2]) && !read_u64(parsed[2], "checkpoint_records", options.checkpoint_records)) {
      return nullptr;
    }
    // Unless the caller fixes it, the records bound grows with the graph.
    options.checkpoint_records_grow = is_absent(parsed[2]);
    // Read for the creating forms alone. For the opening forms the fourth entry was never offered
    // to the parser and the option keeps its default.
    if (create && !read_damage_policy(parsed[3], options.damage_continue)) return nullptr;
    // Everything that touches the disk is inside this lambda, so other Python threads run
    // meanwhile. Nothing in it may use a Python object; path and options were turned into C++
    // values beforehand for that reason.
    StoreAnswer<std::shared_ptr<persist::Store>> opened =
        without_interpreter_lock([&]() -> StoreAnswer<std::shared_ptr<persist::Store>> {
          std::shared_ptr<persist::StoreDir> dir;
          bool made_file = false;
          // Plain create and open can end up here too: the path itself may name a single-file
          // store. The flag from create_file and open_file skips that question, so those accept a
          // path with any extension.
          if (single_file || persist::is_single_file_path(persist::posix_file_system(), path)) {
            // A creation that fails takes away the file it made, as it does
            // a directory.
            auto before = persist::posix_file_system().stat_path(persist::absolute_path(path));
            // The stat result has two layers: the outer one says whether the stat worked, the
            // inner one whether something is there. A file counts as ours only if we are creating,
            // the stat worked and it found nothing. A failed stat gives false, so in doubt nothing
            // is deleted. The answer has to be taken before the next step, which makes the file.
            made_file = create && before.has_value() && !before->has_value();
            auto made = persist::open_single_file_dir(path, create);
            if (!made) {
              return std::unexpected(store_hand_over(
                  persist::io_error(create ? "creating a single-file store" : "opening a single-file store",
                                    std::move(made).error())));
            }
            dir = std::move(*made);
          } else {
            dir = persist::make_fs_dir(path);
          }
          // The empty name stands for the root of the directory object, which for a single-file
          // store is the container and otherwise the directory at path.
          const persist::DirPath root{std::move(dir), ""};
          // Held across the call and its clean-up (see Store.convert).
          const auto hold = persist::hold_target(root);
          auto r = create ? persist::Store::create(root, options) : persist::Store::open(root, options);
          if (!r) {
            // Runs for a file this call made, never for one that was there before. The result of
            // the removal is dropped so that the caller hears why the creation failed and not how
            // the clean-up went. The hold declared above is still alive here.
            if (made_file) (void)root.dir->remove_all("");
            return std::unexpected(store_hand_over(r.error()));
          }
          return std::move(*r);
        });
    // The interpreter lock is back, so the error can become a Python exception, or the store a
    // Python object.
    if (!opened) return raise_answer(*state, opened.error());
    return new_python_store(*state, std::move(*opened));
  });
}

// The four entry points differ in two flags, create and single_file. Passing false for single_file
// does not rule a container out; it leaves the choice to the path.
PyObject* store_create(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return store_construct(cls, args, nargs, kwnames, true, false);
}
PyObject* store_open(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return store_construct(cls, args, nargs, kwnames, false, false);
}
PyObject* store_create_file(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return store_construct(cls, args, nargs, kwnames, true, true);
}
PyObject* store_open_file(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return store_construct(cls, args, nargs, kwnames, false, true);
}

// close and __exit__: the store leaves the slot, then closes without the
// slot's mutex.
PyObject* close_slot(const ModuleState& state, PyObject* self) {
  // Both ways of closing come through here. The slot is copied first, as in store_call, but
  // store_call itself is not used: it would answer a closed slot with an error, and it would hold
  // the mutex during the whole close.
  std::shared_ptr<StoreSlot> slot = *as_store(self)->slot;
  std::optional<std::string> warning;
  StoreAnswer<bool> closed = without_interpreter_lock([&]() -> StoreAnswer<bool> {
    // The parent's store is the parent's to close.
    if (slot->fork_generation != base::os::fork_generation()) return true;
    // Declared outside the block below so that it outlives the lock. The store is closed after the
    // mutex is free, and calls that arrive meanwhile are refused at once instead of waiting for
    // the close.
    std::shared_ptr<persist::Store> store;
    {
      // Waits for the calls already queued or running on this handle. Moving the pointer out
      // leaves the slot null, and since that happens under the mutex, of two threads closing
      // together just one gets the store.
      const std::lock_guard lock(slot->mu);
      if (slot->poisoned) return true;
      store = std::move(slot->store);
    }
    // Nothing left to close: the slot was emptied by an earlier close. This counts as success, so
    // close() followed by the end of a with block raises nothing.
    if (!store) return true;
    if (store->inherited_through_fork()) return true;
    // The order matters: the warning is known after close() has run, and it must be read before
    // the reset drops the store. It is copied into a string that lives outside the lambda, since
    // Python's warning call needs the interpreter lock.
    auto r = store->close();
    warning = store->close_warning();
    store.reset();
    if (!r) return std::unexpected(store_hand_over(r.error()));
    return true;
  });
  // An error takes precedence, and its warning is not shown. If the user's warning filter turns
  // warnings into errors, PyErr_WarnEx returns nonzero and close() raises; the store has left the
  // slot all the same, so a second close() returns None.
  if (!closed) return raise_answer(state, closed.error());
  // A close that did its part but not all of it (the checkpoint failed,
  // every commit kept in the WAL) says so where a Python caller hears it.
  if (warning && PyErr_WarnEx(PyExc_UserWarning, warning->c_str(), 1) != 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* store_close(PyObject* self, PyTypeObject* defining, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  // METH_METHOD passes the class that defines the method, and the module state is reached from
  // there without a global variable. The attribute getters further down receive no such argument
  // and go through the type of self instead.
  ModuleState* state = defining_state(defining);
  return guarded(state, [&]() -> PyObject* {
    if (!parse_fastcall({"close", {}, 0, 0}, args, nargs, kwnames, {})) return nullptr;
    return close_slot(*state, self);
  });
}

// Hands back self with a new reference and looks at nothing else. Entering a with block on a
// closed store therefore succeeds; the refusal comes with the first call that needs the store.
PyObject* store_enter(PyObject* self, PyObject*) { return Py_NewRef(self); }

// The exception details passed by the with statement are ignored: the store is closed in the same
// way whether the block ended normally or not.
PyObject* store_exit(PyObject* self, PyTypeObject* defining, PyObject* const*, Py_ssize_t, PyObject* kwnames) {
  ModuleState* state = defining_state(defining);
  return guarded(state, [&]() -> PyObject* {
    if (kwnames != nullptr && PyTuple_Size(kwnames) > 0) {
      PyErr_SetString(PyExc_TypeError, "__exit__() takes no keyword arguments");
      return nullptr;
    }
    // If closing fails, its exception leaves the with block, and Python keeps the one from the
    // body as its context. Otherwise the None that came back is dropped, and False is returned so
    // that an exception from the body goes on to the caller.
    PyObject* r = close_slot(*state, self);
    if (r == nullptr) return nullptr;
    Py_DECREF(r);
    Py_RETURN_FALSE;
  });
}

// Takes over the reference to value in all cases. PyDict_SetItemString adds a reference of its
// own, so ours must be dropped whether it worked or not. A null value means that building it
// failed with an exception already set, so callers can pass a constructor call directly. Chained
// with ||, the first failure stops the rest, and no further object is built while an exception is
// pending.
bool store_put_item(PyObject* dict, const char* key, PyObject* value) {
  if (value == nullptr) return false;
  const int rc = PyDict_SetItemString(dict, key, value);
  Py_DECREF(value);
  return rc == 0;
}

PyObject* store_mark_dict(const persist::Mark& m) {
  // PyRef drops the half-filled dict on an early return; release() hands the finished one to the
  // caller as a new reference. The other dict builders follow the same scheme.
  PyRef d(PyDict_New());
  if (!d) return nullptr;
  // The length is passed along, so the text need not end at the first zero byte. The bytes must be
  // valid UTF-8, or the conversion fails and the whole dict is given up.
  if (!store_put_item(d.get(), "name", PyUnicode_FromStringAndSize(m.name.data(), static_cast<Py_ssize_t>(m.name.size()))) ||
      !store_put_item(d.get(), "commit_seq", PyLong_FromUnsignedLongLong(m.commit_seq)) ||
      !store_put_item(d.get(), "time", PyLong_FromLongLong(m.time))) {
    return nullptr;
  }
  return d.release();
}

// One shape for a snapshot in three places: the entries of snapshots(), the result of
// checkpoint(), and the result of fork(), which adds a key of its own. A change of keys here shows
// in all three.
PyObject* store_snapshot_dict(const persist::SnapshotListing& s) {
  PyRef d(PyDict_New());
  if (!d) return nullptr;
  if (!store_put_item(d.get(), "commit_seq", PyLong_FromUnsignedLongLong(s.commit_seq)) ||
      !store_put_item(d.get(), "name", PyUnicode_FromStringAndSize(s.name.data(), static_cast<Py_ssize_t>(s.name.size()))) ||
      !store_put_item(d.get(), "created_at", PyLong_FromLongLong(s.created_at)) ||
      !store_put_item(d.get(), "last_commit_at", PyLong_FromLongLong(s.last_commit_at)) ||
      !store_put_item(d.get(), "vertex_count", PyLong_FromUnsignedLongLong(s.vertex_count)) ||
      !store_put_item(d.get(), "edge_count", PyLong_FromUnsignedLongLong(s.edge_count))) {
    return nullptr;
  }
  return d.release();
}

// Builds a Python list in the order of the vector; an empty vector gives an empty list, not None.
// The function passed in returns a new reference, or null with an exception set, in which case the
// list built so far is dropped.
template <typename T, typename Make>
PyObject* store_list_of(const std::vector<T>& items, Make&& make) {
  PyRef list(PyList_New(0));
  if (!list) return nullptr;
  for (const T& item : items) {
    // PyList_Append adds its own reference, unlike PyList_SetItem, so the PyRef has to give ours
    // back at the end of each turn.
    PyRef element(make(item));
    if (!element || PyList_Append(list.get(), element.get()) != 0) return nullptr;
  }
  return list.release();
}

PyObject* store_get_graph(PyObject* self, void*) {
  ModuleState* state = state_of_type(Py_TYPE(self));
  return guarded(state, [&]() -> PyObject* {
    // The mutex covers just the fetching of the shared pointer. The Python graph object is built
    // from that pointer alone and gets nothing of the slot, so work on the graph does not queue
    // behind store calls on this handle.
    auto g = store_call<std::shared_ptr<graph::SharedGraph>>(
        self, [](persist::Store& s) -> StoreAnswer<std::shared_ptr<graph::SharedGraph>> { return s.graph(); });
    if (!g) return raise_answer(*state, g.error());
    return new_python_graph(*state, std::move(*g));
  });
}

PyObject* store_get_store_id(PyObject* self, void*) {
  ModuleState* state = state_of_type(Py_TYPE(self));
  return guarded(state, [&]() -> PyObject* {
    // The text is copied into a string at once, because view() looks into the temporary that
    // format_uuid returned, and that is gone at the end of the expression.
    auto id = store_call<std::string>(
        self, [](persist::Store& s) -> StoreAnswer<std::string> { return std::string(value::format_uuid(s.store_id()).view()); });
    if (!id) return raise_answer(*state, id.error());
    return PyUnicode_FromStringAndSize(id->data(), static_cast<Py_ssize_t>(id->size()));
  });
}

PyObject* store_get_damage_policy(PyObject* self, void*) {
  ModuleState* state = state_of_type(Py_TYPE(self));
  return guarded(state, [&]() -> PyObject* {
    auto p = store_call<std::string>(self, [](persist::Store& s) -> StoreAnswer<std::string> { return s.damage_policy(); });
    if (!p) return raise_answer(*state, p.error());
    return PyUnicode_FromString(p->c_str());
  });
}

PyObject* store_open_report(PyObject* self, PyTypeObject* defining, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  ModuleState* state = defining_state(defining);
  return guarded(state, [&]() -> PyObject* {
    if (!parse_fastcall({"open_report", {}, 0, 0}, args, nargs, kwnames, {})) return nullptr;
    // The report is returned by value, so the dict below is built from a private copy, with the
    // interpreter lock held and the slot's mutex free.
    auto r = store_call<persist::OpenReport>(self,
                                             [](persist::Store& s) -> StoreAnswer<persist::OpenReport> { return s.open_report(); });
    if (!r) return raise_answer(*state, r.error());
    PyRef d(PyDict_New());
    if (!d) return nullptr;
    // torn_tail_bytes is None when the open found no torn tail, so a caller can tell that apart
    // from a number.
    if (!store_put_item(d.get(), "clean_close", PyBool_FromLong(r->clean_close ? 1 : 0)) ||
        !store_put_item(d.get(), "commit_seq", PyLong_FromUnsignedLongLong(r->commit_seq)) ||
        !store_put_item(d.get(), "commits_replayed", PyLong_FromUnsignedLongLong(r->commits_replayed)) ||
        !store_put_item(d.get(), "torn_tail_bytes",
                  r->torn_tail ? PyLong_FromUnsignedLongLong(r->torn_tail->bytes) : Py_NewRef(Py_None))) {
      return nullptr;
    }
    return d.release();
  });
}

PyObject* store_mark(PyObject* self, PyTypeObject* defining, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  ModuleState* state = defining_state(defining);
  return guarded(state, [&]() -> PyObject* {
    PyObject* parsed[1];
    if (!parse_fastcall({"mark", {"name"}, 1, 1}, args, nargs, kwnames, parsed)) return nullptr;
    std::string name;
    if (!read_str(parsed[0], "name", name)) return nullptr;
    // The usual shape of a method that can fail: the lambda turns the store's error into a
    // hand-over while the mutex is still held, and moves a good result out. What leaves the call
    // refers to nothing inside the store, so the dict can be built afterwards without a lock.
    auto m = store_call<persist::Mark>(self, [&](persist::Store& s) -> StoreAnswer<persist::Mark> {
      auto r = s.mark(name);
      if (!r) return std::unexpected(store_hand_over(r.error()));
      return std::move(*r);
    });
    if (!m) return raise_answer(*state, m.error());
    return store_mark_dict(*m);
  });
}

PyObject* store_marks(PyObject* self, PyTypeObject* defining, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  ModuleState* state = defining_state(defining);
  return guarded(state, [&]() -> PyObject* {
    if (!parse_fastcall({"marks", {}, 0, 0}, args, nargs, kwnames, {})) return nullptr;
    auto m = store_call<std::vector<persist::Mark>>(self, [](persist::Store& s) -> StoreAnswer<std::vector<persist::Mark>> {
      auto r = s.marks();
      if (!r) return std::unexpected(store_hand_over(r.error()));
      return std::move(*r);
    });
    if (!m) return raise_answer(*state, m.error());
    // The dict builder for a single mark is reused per element, so mark() and marks() return the
    // same keys.
    return store_list_of(*m, store_mark_dict);
  });
}

PyObject* store_snapshots(PyObject* self, PyTypeObject* defining, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  ModuleState* state = defining_state(defining);
  return guarded(state, [&]() -> PyObject* {
    if (!parse_fastcall({"snapshots", {}, 0, 0}, args, nargs, kwnames, {})) return nullptr;
    auto l = store_call<std::vector<persist::SnapshotListing>>(
        self, [](persist::Store& s) -> StoreAnswer<std::vector<persist::SnapshotListing>> {
          auto r = s.snapshots();
          if (!r) return std::unexpected(store_hand_over(r.error()));
          return std::move(*r);
        });
    if (!l) return raise_answer(*state, l.error());
    return store_list_of(*l, store_snapshot_dict);
  });
}

// Null is returned, with the exception set, when the text is not valid UTF-8. store_put_item and
// store_list_of both take that as a failure, so callers need no check of their own.
PyObject* store_str(const std::string& text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// Renders each problem as text. Used for verify() and for damage_found, so the same problem reads
// the same in both.
PyObject* store_problem_list(const std::vector<error::VerifyProblem>& problems) {
  return store_list_of(problems, [](const error::VerifyProblem& p) { return store_str(persist::problem_text(p)); });
}

PyObject* store_checkpoint(PyObject* self, PyTypeObject* defining, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  ModuleState* state = defining_state(defining);
  return guarded(state, [&]() -> PyObject* {
    PyObject* parsed[1] = {nullptr};
    if (!parse_fastcall({"checkpoint", {"name"}, 1, 0}, args, nargs, kwnames, parsed)) return nullptr;
    std::string name;
    // A name that is not given leaves the string empty, and that empty string is what the store's
    // checkpoint receives.
    if (!is_absent(parsed[0]) && !read_str(parsed[0], "name", name)) return nullptr;
    // The interrupt check is an object in this scope, so it is in force for the checkpoint call
    // and ends with the lambda. Its function asks Python just when at_commit is true; at other
    // points the && stops early and answers no.
    auto l = store_call<persist::SnapshotListing>(self, [&](persist::Store& s) -> StoreAnswer<persist::SnapshotListing> {
      // Ctrl-C stops the checkpoint before its snapshot takes its name, or
      // comes too late and the checkpoint finishes.
      const persist::InterruptCheck stop([](bool at_commit) { return at_commit && python_asks_to_stop(); });
      auto r = s.checkpoint(name);
      if (!r) return std::unexpected(store_hand_over(r.error()));
      return std::move(*r);
    });
    // A KeyboardInterrupt raised at that point is the answer.
    if (PyErr_Occurred() != nullptr) return nullptr;
    // Reached after the test for a pending exception, and that order is needed. An interrupted
    // checkpoint also comes back as an error, and raising that one would replace the
    // KeyboardInterrupt. Returning a dict with an exception still pending would break the rule of
    // the C API that a result and an exception exclude each other.
    if (!l) return raise_answer(*state, l.error());
    return store_snapshot_dict(*l);
  });
}

PyObject* store_verify(PyObject* self, PyTypeObject* defining, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  ModuleState* state = defining_state(defining);
  return guarded(state, [&]() -> PyObject* {
    if (!parse_fastcall({"verify", {}, 0, 0}, args, nargs, kwnames, {})) return nullptr;
    // Two kinds of bad news are kept apart: a verify that could not be carried out raises, while
    // damage it found is returned as a normal report with ok False and the problems listed.
    // Callers therefore have to look at ok.
    auto v = store_call<persist::VerifyReport>(self, [](persist::Store& s) -> StoreAnswer<persist::VerifyReport> {
      auto r = s.verify();
      if (!r) return std::unexpected(store_hand_over(r.error()));
      return std::move(*r);
    });
    if (!v) return raise_answer(*state, v.error());
    PyRef d(PyDict_New());
    if (!d) return nullptr;
    if (!store_put_item(d.get(), "ok", PyBool_FromLong(v->ok() ? 1 : 0)) ||
        !store_put_item(d.get(), "problems", store_problem_list(v->problems)) ||
        !store_put_item(d.get(), "notes", store_list_of(v->notes, store_str))) {
      return nullptr;
    }
    return d.release();
  });
}

PyObject* store_prune(PyObject* self, PyTypeObject* defining, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  ModuleState* state = defining_state(defining);
  return guarded(state, [&]() -> PyObject* {
    PyObject* parsed[1];
    if (!parse_fastcall({"prune", {"up_to"}, 1, 1}, args, nargs, kwnames, parsed)) return nullptr;
    std::uint64_t up_to = 0;
    // up_to is required and has no default. It goes to the store unchanged, and kept_from in the
    // result tells where the history now begins.
    if (!read_u64(parsed[0], "up_to", up_to)) return nullptr;
    auto p = store_call<persist::PruneReport>(self, [&](persist::Store& s) -> StoreAnswer<persist::PruneReport> {
      auto r = s.prune(up_to);
      if (!r) return std::unexpected(store_hand_over(r.error()));
      return std::move(*r);
    });
    if (!p) return raise_answer(*state, p.error());
    // Wrapped in a lambda so that store_list_of can call it with the element type of these
    // vectors.
    const auto number = [](std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); };
    PyRef d(PyDict_New());
    if (!d) return nullptr;
    if (!store_put_item(d.get(), "kept_from", PyLong_FromUnsignedLongLong(p->kept_from)) ||
        !store_put_item(d.get(), "snapshots_removed", store_list_of(p->snapshots_removed, number)) ||
        !store_put_item(d.get(), "segments_removed", store_list_of(p->segments_removed, number)) ||
        !store_put_item(d.get(), "marks_unreachable", store_list_of(p->marks_unreachable, store_str))) {
      return nullptr;
    }
    return d.release();
  });
}

PyObject* store_compact(PyObject* self, PyTypeObject* defining, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  ModuleState* state = defining_state(defining);
  return guarded(state, [&]() -> PyObject* {
    if (!parse_fastcall({"compact", {}, 0, 0}, args, nargs, kwnames, {})) return nullptr;
    auto c = store_call<persist::CompactReport>(self, [](persist::Store& s) -> StoreAnswer<persist::CompactReport> {
      auto r = s.compact();
      if (!r) return std::unexpected(store_hand_over(r.error()));
      return std::move(*r);
    });
    if (!c) return raise_answer(*state, c.error());
    const auto number = [](std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); };
    // Distinguishes a size that does not exist from a size of 0: the first becomes None.
    const auto size_or_none = [](std::optional<std::uint64_t> v) {
      return v ? PyLong_FromUnsignedLongLong(*v) : Py_NewRef(Py_None);
    };
    // An optional pair of file sizes, before and after; it refers into c, which lives to the end
    // of this function. For a rewrite from 1000 to 400 bytes, freed is 600. If the file grew from
    // 400 to 450 it is 0, since the unsigned subtraction would otherwise wrap to a huge number.
    // Without a rewrite the count comes from the prune.
    const auto& rw = c->rewritten;
    // A rewritten container frees what its file shrank by; a directory
    // store frees what its prune removed.
    const std::uint64_t freed = rw ? (rw->first > rw->second ? rw->first - rw->second : 0) : c->prune.bytes_removed;
    PyRef d(PyDict_New());
    if (!d) return nullptr;
    // The first three entries come from the prune that is part of each compaction. bytes_before
    // and bytes_after are None when no file was rewritten, and compacted is False then, although
    // bytes_freed can still be above 0.
    if (!store_put_item(d.get(), "snapshots_removed", store_list_of(c->prune.snapshots_removed, number)) ||
        !store_put_item(d.get(), "segments_removed", store_list_of(c->prune.segments_removed, number)) ||
        !store_put_item(d.get(), "marks_unreachable", store_list_of(c->prune.marks_unreachable, store_str)) ||
        !store_put_item(d.get(), "compacted", PyBool_FromLong(rw ? 1 : 0)) ||
        !store_put_item(d.get(), "bytes_before", size_or_none(rw ? std::optional(rw->first) : std::nullopt)) ||
        !store_put_item(d.get(), "bytes_after", size_or_none(rw ? std::optional(rw->second) : std::nullopt)) ||
        !store_put_item(d.get(), "bytes_freed", PyLong_FromUnsignedLongLong(freed))) {
      return nullptr;
    }
    return d.release();
  });
}

PyObject* store_compaction_advice(PyObject* self, PyTypeObject* defining, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  ModuleState* state = defining_state(defining);
  return guarded(state, [&]() -> PyObject* {
    PyObject* parsed[3] = {nullptr, nullptr, nullptr};
    if (!parse_fastcall({"compaction_advice", {"min_ratio", "min_reclaimable", "min_size"}, 0, 0}, args, nargs,
                        kwnames, parsed)) {
      return nullptr;
    }
    // Starts with the default thresholds; each argument that is given replaces one of them, and
    // the others stay.
    persist::CompactionThresholds t;
    if (!is_absent(parsed[0])) {
      const double ratio = PyFloat_AsDouble(parsed[0]);
      // PyFloat_AsDouble reports failure with -1.0, which is also a possible input, so the pending
      // exception decides. A real -1.0 passes this line and is refused by the range check.
      if (ratio == -1.0 && PyErr_Occurred()) return nullptr;
      // Written as the negation of the accepted range so that NaN is refused too: both comparisons
      // are false for NaN, while a test for ratio < 0.0 || ratio > 1.0 would let it through. Both
      // ends, 0.0 and 1.0, are allowed.
      if (!(ratio >= 0.0 && ratio <= 1.0)) {
        PyErr_SetString(PyExc_ValueError, "min_ratio must be within 0.0..=1.0");
        return nullptr;
      }
      t.min_ratio = ratio;
    }
    if (!is_absent(parsed[1]) && !read_u64(parsed[1], "min_reclaimable", t.min_reclaimable)) return nullptr;
    if (!is_absent(parsed[2]) && !read_u64(parsed[2], "min_size", t.min_size)) return nullptr;
    auto a = store_call<persist::CompactionAdvice>(self, [&](persist::Store& s) -> StoreAnswer<persist::CompactionAdvice> {
      auto r = s.compaction_advice(t);
      if (!r) return std::unexpected(store_hand_over(r.error()));
      return std::move(*r);
    });
    if (!a) return raise_answer(*state, a.error());
    const std::string_view decided = persist::decided_by_text(a->decided_by);
    PyRef d(PyDict_New());
    if (!d) return nullptr;
    // recommended, reason and decided_by come from the store's own judgement; the numbers after
    // them let a caller judge differently. free_space is None when the store has no figure for it.
    if (!store_put_item(d.get(), "recommended", PyBool_FromLong(a->recommended ? 1 : 0)) ||
        !store_put_item(d.get(), "reason", store_str(a->reason)) ||
        !store_put_item(d.get(), "decided_by", store_str(std::string(decided))) ||
        !store_put_item(d.get(), "compactable", PyBool_FromLong(a->compactable ? 1 : 0)) ||
        !store_put_item(d.get(), "total_bytes", PyLong_FromUnsignedLongLong(a->total_bytes)) ||
        !store_put_item(d.get(), "live_bytes", PyLong_FromUnsignedLongLong(a->live_bytes)) ||
        !store_put_item(d.get(), "garbage_bytes", PyLong_FromUnsignedLongLong(a->garbage_bytes)) ||
        !store_put_item(d.get(), "garbage_ratio", PyFloat_FromDouble(a->garbage_ratio)) ||
        !store_put_item(d.get(), "prune_bytes", PyLong_FromUnsignedLongLong(a->prune_bytes)) ||
        !store_put_item(d.get(), "prune_first", PyBool_FromLong(a->prune_first ? 1 : 0)) ||
        !store_put_item(d.get(), "reclaimable_bytes", PyLong_FromUnsignedLongLong(a->reclaimable_bytes)) ||
        !store_put_item(d.get(), "space_needed", PyLong_FromUnsignedLongLong(a->space_needed)) ||
        !store_put_item(d.get(), "free_space",
                        a->free_space ? PyLong_FromUnsignedLongLong(*a->free_space) : Py_NewRef(Py_None)) ||
        !store_put_item(d.get(), "marks_unreachable", store_list_of(a->prune.marks_unreachable, store_str))) {
      return nullptr;
    }
    return d.release();
  });
}

PyObject* store_get_damage_found(PyObject* self, void*) {
  ModuleState* state = state_of_type(Py_TYPE(self));
  return guarded(state, [&]() -> PyObject* {
    // The list is returned by value, so what Python receives is the state at the time of the call.
    // Damage found later does not appear in a list fetched earlier; the attribute has to be read
    // again.
    auto found = store_call<std::vector<persist::DamageEntry>>(
        self, [](persist::Store& s) -> StoreAnswer<std::vector<persist::DamageEntry>> { return s.damage_found(); });
    if (!found) return raise_answer(*state, found.error());
    return store_list_of(*found, [](const persist::DamageEntry& e) -> PyObject* {
      PyRef d(PyDict_New());
      if (!d) return nullptr;
      if (!store_put_item(d.get(), "found_by", store_str(e.found_by)) ||
          !store_put_item(d.get(), "at", PyLong_FromLongLong(static_cast<long long>(e.at))) ||
          !store_put_item(d.get(), "problems", store_problem_list(e.problems))) {
        return nullptr;
      }
      return d.release();
    });
  });
}

PyObject* store_get_frozen_by_damage(PyObject* self, void*) {
  ModuleState* state = state_of_type(Py_TYPE(self));
  return guarded(state, [&]() -> PyObject* {
    auto f = store_call<bool>(self, [](persist::Store& s) -> StoreAnswer<bool> { return s.frozen_by_damage(); });
    if (!f) return raise_answer(*state, f.error());
    return PyBool_FromLong(*f ? 1 : 0);
  });
}

PyObject* store_get_maintenance(PyObject* self, void*) {
  ModuleState* state = state_of_type(Py_TYPE(self));
  return guarded(state, [&]() -> PyObject* {
    // The report is rendered to text inside the call, while the mutex keeps the store in place,
    // because the value behind maintenance() belongs to the store.
    auto m = store_call<std::optional<std::string>>(self, [](persist::Store& s) -> StoreAnswer<std::optional<std::string>> {
      if (!s.maintenance()) return std::optional<std::string>();
      return std::optional<std::string>(persist::damage_report_text(*s.maintenance()));
    });
    if (!m) return raise_answer(*state, m.error());
    // Two layers: the answer of the call, checked above, and the optional inside it. An empty
    // optional means that the store is not in maintenance mode and becomes None; the double star
    // below unwraps both.
    if (!*m) return Py_NewRef(Py_None);
    return store_str(**m);
  });
}

PyObject* store_get_checkpoint_failure(PyObject* self, void*) {
  ModuleState* state = state_of_type(Py_TYPE(self));
  return guarded(state, [&]() -> PyObject* {
    // Same two layers as for maintenance: an error of the call raises, while an empty optional
    // means there is no failure to report and gives None.
    auto f = store_call<std::optional<std::string>>(
        self, [](persist::Store& s) -> StoreAnswer<std::optional<std::string>> { return s.checkpoint_failure(); });
    if (!f) return raise_answer(*state, f.error());
    if (!*f) return Py_NewRef(Py_None);
    return store_str(**f);
  });
}

// The flags for functions that take self, the defining class, an argument array, a count and the
// keyword names. A table entry with these flags must point to a function with exactly those five
// parameters.
constexpr int kStoreMethodCall = METH_METHOD | METH_FASTCALL | METH_KEYWORDS;
// The directory a path names for a backup or a restore: a single-file
// container when the path is one (made when `create` and missing), else a
// directory. `made` tells whether this call made the file.
StoreAnswer<persist::DirPath> store_target_dir(const std::string& path, bool create, bool& made) {
  // Set before the first return, so callers can read it on each path. For a plain directory it
  // stays false, and the callers' clean-up then leaves the target alone.
  made = false;
  if (!persist::is_single_file_path(persist::posix_file_system(), path)) return persist::DirPath{persist::make_fs_dir(path), ""};
  auto before = persist::posix_file_system().stat_path(persist::absolute_path(path));
  // Taken before the container is opened, since opening with create makes the file. For a missing
  // single-file path with create set, made is true; for the same path with a file already there it
  // is false, and so it is whenever create is false or the stat failed.
  made = create && before.has_value() && !before->has_value();
  auto dir = persist::open_single_file_dir(path, create);
  if (!dir) return std::unexpected(store_hand_over(persist::io_error("opening a single-file store", std::move(dir).error())));
  return persist::DirPath{std::move(*dir), ""};
}

// Shared by restore_backup, which returns the marker it cleared, and by the backup_marker
// attribute, so both show the same two keys.
PyObject* store_marker_dict(const persist::BackupMarker& m) {
  PyRef d(PyDict_New());
  if (!d) return nullptr;
  if (!store_put_item(d.get(), "commit_seq", PyLong_FromUnsignedLongLong(m.commit_seq)) ||
      !store_put_item(d.get(), "taken_at", PyLong_FromLongLong(m.taken_at))) {
    return nullptr;
  }
  return d.release();
}

PyObject* store_backup(PyObject* self, PyTypeObject* defining, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  ModuleState* state = defining_state(defining);
  return guarded(state, [&]() -> PyObject* {
    PyObject* parsed[3] = {nullptr, nullptr, nullptr};
    if (!parse_fastcall({"backup", {"path", "full", "from_memory"}, 1, 1}, args, nargs, kwnames, parsed)) return nullptr;
    std::string path;
    bool full = false;
    bool from_memory = false;
    if (!read_path(parsed[0], "path", path)) return nullptr;
    if (!is_absent(parsed[1]) && !read_bool(parsed[1], "full", full)) return nullptr;
    if (!is_absent(parsed[2]) && !read_bool(parsed[2], "from_memory", from_memory)) return nullptr;
    // The whole backup runs as one store call, so other calls on this handle wait until it ends.
    // Commits through the graph object do not pass through the slot's mutex.
    auto r = store_call<persist::BackupReport>(self, [&](persist::Store& s) -> StoreAnswer<persist::BackupReport> {
      // Ctrl-C stops the backup before its root file is written (what it
      // copied undone), or comes too late and the backup finishes.
      const persist::InterruptCheck stop([](bool at_commit) { return at_commit && python_asks_to_stop(); });
      bool made = false;
      // On failure the macro returns the error from the lambda. No backup has been started at that
      // point, so there is nothing of one to take back.
      KW_ASSIGN_OR_RETURN(const persist::DirPath target, store_target_dir(path, true, made));
      // Held across the call and its clean-up (see Store.convert).
      const auto hold = persist::hold_target(target);
      auto b = s.backup(target, full, from_memory);
      if (!b) {
        // Empties the container if this call made it. A target that existed before is not touched
        // from here, which matters for an incremental backup: the older backup in it has to
        // survive a failed increment.
        if (made) (void)target.dir->remove_all("");
        return std::unexpected(store_hand_over(b.error()));
      }
      return std::move(*b);
    });
    if (PyErr_Occurred() != nullptr) return nullptr;
    // The pending exception is looked at first, as in checkpoint(): a Ctrl-C has to reach the
    // caller as KeyboardInterrupt, not as the store error that the stopped backup returned.
    if (!r) return raise_answer(*state, r.error());
    const auto number = [](std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); };
    PyRef d(PyDict_New());
    if (!d) return nullptr;
    if (!store_put_item(d.get(), "commit_seq", PyLong_FromUnsignedLongLong(r->commit_seq)) ||
        !store_put_item(d.get(), "bytes", PyLong_FromUnsignedLongLong(r->bytes)) ||
        !store_put_item(d.get(), "incremental", PyBool_FromLong(r->incremental ? 1 : 0)) ||
        !store_put_item(d.get(), "previous_commit_seq", PyLong_FromUnsignedLongLong(r->previous_commit_seq)) ||
        !store_put_item(d.get(), "snapshots_copied", store_list_of(r->snapshots_copied, number)) ||
        !store_put_item(d.get(), "segments_copied", store_list_of(r->segments_copied, number)) ||
        !store_put_item(d.get(), "tail_bytes", PyLong_FromUnsignedLongLong(r->tail_bytes)) ||
        !store_put_item(d.get(), "from_memory", PyBool_FromLong(r->from_memory ? 1 : 0)) ||
        !store_put_item(d.get(), "warnings", store_list_of(r->warnings, store_str))) {
      return nullptr;
    }
    return d.release();
  });
}

PyObject* store_restore_backup(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Works on a path and not on an open store, so there is no slot and no mutex, just the release
  // of the interpreter lock.
  ModuleState* state = state_of_type(reinterpret_cast<PyTypeObject*>(cls));
  return guarded(state, [&]() -> PyObject* {
    if (state == nullptr) return nullptr;
    PyObject* parsed[1] = {nullptr};
    if (!parse_fastcall({"restore_backup", {"path"}, 1, 1}, args, nargs, kwnames, parsed)) return nullptr;
    std::string path;
    if (!read_path(parsed[0], "path", path)) return nullptr;
    auto m = without_interpreter_lock([&]() -> StoreAnswer<persist::BackupMarker> {
      bool made = false;
      // With create false the helper never reports a file as made, so a failure here has no
      // clean-up to do.
      KW_ASSIGN_OR_RETURN(const persist::DirPath dir, store_target_dir(path, false, made));
      auto r = persist::Store::restore_backup(dir);
      if (!r) return std::unexpected(store_hand_over(r.error()));
      return *r;
    });
    if (!m) return raise_answer(*state, m.error());
    return store_marker_dict(*m);
  });
}

// The target of commit_seq, time and mark: at most one of them; none is
// the latest state (`none_given` tells the caller, which may refuse it).
bool store_target_from_keywords(PyObject* commit_seq, PyObject* time, PyObject* mark,
                                persist::RecoveryTarget& out, bool& none_given) {
  // Counts what was given. All three arguments are read before the count is judged, so a value of
  // the wrong type is reported ahead of a surplus one. With commit_seq=5 and mark="a" the count is
  // 2 and a ValueError follows.
  int given = 0;
  none_given = false;
  out = persist::RecoveryTarget{persist::RecoveryTarget::Latest{}};
  std::uint64_t n = 0;
  std::int64_t t = 0;
  std::string name;
  if (!is_absent(commit_seq)) {
    if (!read_u64(commit_seq, "commit_seq", n)) return false;
    ++given;
  }
  if (!is_absent(time)) {
    if (!read_i64(time, "time", t)) return false;
    ++given;
  }
  if (!is_absent(mark)) {
    if (!read_str(mark, "mark", name)) return false;
    ++given;
  }
  if (given > 1) {
    PyErr_SetString(PyExc_ValueError, "give at most one of commit_seq, time and mark");
    return false;
  }
  // At most one argument is present by now, so the order of the branches does not affect the
  // result. Presence is tested and not the value, so commit_seq=0 and time=0 are targets like any
  // other.
  if (!is_absent(commit_seq)) {
    out = persist::RecoveryTarget{persist::RecoveryTarget::CommitSeq{n}};
  } else if (!is_absent(time)) {
    out = persist::RecoveryTarget{persist::RecoveryTarget::Time{t}};
  } else if (!is_absent(mark)) {
    out = persist::RecoveryTarget{persist::RecoveryTarget::Mark{std::move(name)}};
  } else {
    // out still holds the latest state set at the top. Saying so separately lets each caller
    // decide: rollback refuses a call without a target, fork takes the latest state.
    none_given = true;
  }
  return true;
}

PyObject* store_rollback(PyObject* self, PyTypeObject* defining, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  ModuleState* state = defining_state(defining);
  return guarded(state, [&]() -> PyObject* {
    PyObject* parsed[4] = {nullptr, nullptr, nullptr, nullptr};
    if (!parse_fastcall({"rollback", {"commit_seq", "time", "mark", "delete"}, 0, 0}, args, nargs, kwnames, parsed)) {
      return nullptr;
    }
    persist::RecoveryTarget target;
    bool none = false;
    if (!store_target_from_keywords(parsed[0], parsed[1], parsed[2], target, none)) return nullptr;
    bool delete_history = false;
    if (!is_absent(parsed[3]) && !read_bool(parsed[3], "delete", delete_history)) return nullptr;
    // The target would be the latest state here, and a rollback has to be told where to go. The
    // refusal comes before the store call, so nothing has been locked or changed.
    if (none) {
      PyErr_SetString(PyExc_ValueError, "give one of commit_seq, time and mark");
      return nullptr;
    }
    // delete_history decides what becomes of the commits after the target: kept aside in the attic
    // when false, deleted when true. The attic entry's id comes back in the outcome and is what
    // attic_restore takes.
    auto r = store_call<persist::RollbackOutcome>(self, [&](persist::Store& s) -> StoreAnswer<persist::RollbackOutcome> {
      auto o = s.rollback(target, delete_history);
      if (!o) return std::unexpected(store_hand_over(o.error()));
      return std::move(*o);
    });
    if (!r) return raise_answer(*state, r.error());
    PyRef d(PyDict_New());
    if (!d) return nullptr;
    if (!store_put_item(d.get(), "target", PyLong_FromUnsignedLongLong(r->target)) ||
        !store_put_item(d.get(), "previous_commit_seq", PyLong_FromUnsignedLongLong(r->previous_commit_seq)) ||
        !store_put_item(d.get(), "attic", r->attic ? store_str(*r->attic) : Py_NewRef(Py_None))) {
      return nullptr;
    }
    return d.release();
  });
}

PyObject* store_attic(PyObject* self, PyTypeObject* defining, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  ModuleState* state = defining_state(defining);
  return guarded(state, [&]() -> PyObject* {
    if (!parse_fastcall({"attic", {}, 0, 0}, args, nargs, kwnames, {})) return nullptr;
    auto l = store_call<std::vector<persist::AtticListing>>(
        self, [](persist::Store& s) -> StoreAnswer<std::vector<persist::AtticListing>> {
          auto r = s.attic();
          if (!r) return std::unexpected(store_hand_over(r.error()));
          return std::move(*r);
        });
    if (!l) return raise_answer(*state, l.error());
    // Each entry's id is the key to attic_restore. Note that the field last_commit appears under
    // the key last_commit_seq.
    return store_list_of(*l, [](const persist::AtticListing& e) -> PyObject* {
      PyRef d(PyDict_New());
      if (!d) return nullptr;
      if (!store_put_item(d.get(), "id", store_str(e.id)) ||
          !store_put_item(d.get(), "target", PyLong_FromUnsignedLongLong(e.target)) ||
          !store_put_item(d.get(), "last_commit_seq", PyLong_FromUnsignedLongLong(e.last_commit)) ||
          !store_put_item(d.get(), "time", PyLong_FromLongLong(e.time))) {
        return nullptr;
      }
      return d.release();
    });
  });
}

PyObject* store_attic_restore(PyObject* self, PyTypeObject* defining, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  ModuleState* state = defining_state(defining);
  return guarded(state, [&]() -> PyObject* {
    PyObject* parsed[1] = {nullptr};
    if (!parse_fastcall({"attic_restore", {"id"}, 1, 1}, args, nargs, kwnames, parsed)) return nullptr;
    std::string id;
    if (!read_str(parsed[0], "id", id)) return nullptr;
    // The number returned is the commit the store stands at after the restore; it is copied out,
    // so nothing refers to the store afterwards.
    auto r = store_call<std::uint64_t>(self, [&](persist::Store& s) -> StoreAnswer<std::uint64_t> {
      auto c = s.attic_restore(id);
      if (!c) return std::unexpected(store_hand_over(c.error()));
      return *c;
    });
    if (!r) return raise_answer(*state, r.error());
    return PyLong_FromUnsignedLongLong(*r);
  });
}

// Shorter than the dict of marks(): the name and the commit, without the time. Used by fork() and
// repair_to(), whose new stores start without marks, to tell the caller what was left behind.
PyObject* store_marks_not_carried(const std::vector<persist::Mark>& marks) {
  return store_list_of(marks, [](const persist::Mark& m) -> PyObject* {
    PyRef d(PyDict_New());
    if (!d) return nullptr;
    if (!store_put_item(d.get(), "name", store_str(m.name)) ||
        !store_put_item(d.get(), "commit_seq", PyLong_FromUnsignedLongLong(m.commit_seq))) {
      return nullptr;
    }
    return d.release();
  });
}

PyObject* store_fork(PyObject* self, PyTypeObject* defining, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  ModuleState* state = defining_state(defining);
  return guarded(state, [&]() -> PyObject* {
    PyObject* parsed[4] = {nullptr, nullptr, nullptr, nullptr};
    if (!parse_fastcall({"fork", {"path", "commit_seq", "time", "mark"}, 1, 1}, args, nargs, kwnames, parsed)) {
      return nullptr;
    }
    std::string path;
    if (!read_path(parsed[0], "path", path)) return nullptr;
    persist::RecoveryTarget target;
    bool none = false;
    // The flag for a missing target is received and not looked at: forking without one means the
    // latest state. Reading the target comes before the store call, so a bad argument is refused
    // before a container file is made at path.
    if (!store_target_from_keywords(parsed[1], parsed[2], parsed[3], target, none)) return nullptr;
    auto r = store_call<persist::ForkOutcome>(self, [&](persist::Store& s) -> StoreAnswer<persist::ForkOutcome> {
      bool made = false;
      KW_ASSIGN_OR_RETURN(const persist::DirPath dest, store_target_dir(path, true, made));
      // Held across the call and its clean-up (see Store.convert).
      const auto hold = persist::hold_target(dest);
      // The source store stays in the slot and the new one is written to dest; the new store is
      // not opened as a Python object, so the caller opens path for that.
      auto f = s.fork(target, dest);
      if (!f) {
        if (made) (void)dest.dir->remove_all("");
        return std::unexpected(store_hand_over(f.error()));
      }
      return std::move(*f);
    });
    if (!r) return raise_answer(*state, r.error());
    // Starts from the snapshot dict of the new store and adds one key, so a caller can treat the
    // result like an entry of snapshots(). The builder may return null, which has to be checked
    // before the dict is extended.
    PyRef d(store_snapshot_dict(r->listing));
    if (!d) return nullptr;
    if (!store_put_item(d.get(), "marks_not_carried", store_marks_not_carried(r->marks_not_carried))) return nullptr;
    return d.release();
  });
}

PyObject* store_open_backup(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  ModuleState* state = state_of_type(reinterpret_cast<PyTypeObject*>(cls));
  return guarded(state, [&]() -> PyObject* {
    if (state == nullptr) return nullptr;
    PyObject* parsed[1] = {nullptr};
    if (!parse_fastcall({"open_backup", {"path"}, 1, 1}, args, nargs, kwnames, parsed)) return nullptr;
    std::string path;
    if (!read_path(parsed[0], "path", path)) return nullptr;
    auto opened = without_interpreter_lock([&]() -> StoreAnswer<std::shared_ptr<persist::Store>> {
      bool made = false;
      KW_ASSIGN_OR_RETURN(const persist::DirPath dir, store_target_dir(path, false, made));
      // Opened with default options, since this method takes no checkpoint bounds. The result is
      // an ordinary Store object with the same methods; what is refused for a backup is decided by
      // the store behind it.
      auto r = persist::Store::open_backup(dir, persist::StoreOptions{});
      if (!r) return std::unexpected(store_hand_over(r.error()));
      return std::move(*r);
    });
    if (!opened) return raise_answer(*state, opened.error());
    return new_python_store(*state, std::move(*opened));
  });
}

PyObject* store_get_backup_marker(PyObject* self, void*) {
  ModuleState* state = state_of_type(Py_TYPE(self));
  return guarded(state, [&]() -> PyObject* {
    using Marker = std::optional<std::pair<std::uint64_t, std::int64_t>>;
    auto m = store_call<Marker>(self, [](persist::Store& s) -> StoreAnswer<Marker> { return s.backup_marker(); });
    if (!m) return raise_answer(*state, m.error());
    // A store that is not a backup has no marker. This is a normal answer and not an error, so the
    // attribute can be used to ask which of the two a handle is.
    if (!*m) Py_RETURN_NONE;
    // The pair holds the commit first and the time second, the order in which BackupMarker is
    // filled here.
    return store_marker_dict(persist::BackupMarker{(*m)->first, (*m)->second});
  });
}

PyObject* store_repair_to(PyObject* self, PyTypeObject* defining, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  ModuleState* state = defining_state(defining);
  return guarded(state, [&]() -> PyObject* {
    PyObject* parsed[1] = {nullptr};
    if (!parse_fastcall({"repair_to", {"path"}, 1, 1}, args, nargs, kwnames, parsed)) return nullptr;
    std::string path;
    if (!read_path(parsed[0], "path", path)) return nullptr;
    // Runs as a store call on the damaged store, so that one has to be open; the repaired copy
    // goes to dest. A failure empties the container again if this call made it.
    auto r = store_call<persist::RepairOutcome>(self, [&](persist::Store& s) -> StoreAnswer<persist::RepairOutcome> {
      bool made = false;
      KW_ASSIGN_OR_RETURN(const persist::DirPath dest, store_target_dir(path, true, made));
      // Held across the call and its clean-up (see Store.convert).
      const auto hold = persist::hold_target(dest);
      auto o = s.repair_to(dest);
      if (!o) {
        if (made) (void)dest.dir->remove_all("");
        return std::unexpected(store_hand_over(o.error()));
      }
      return std::move(*o);
    });
    if (!r) return raise_answer(*state, r.error());
    PyRef d(PyDict_New());
    if (!d) return nullptr;
    // lossless tells whether anything was lost, and report gives the details as text.
    // lineage_approximate_before is None unless the repair names a commit before which the lineage
    // is approximate.
    if (!store_put_item(d.get(), "commit_seq", PyLong_FromUnsignedLongLong(r->commit_seq)) ||
        !store_put_item(d.get(), "lossless", PyBool_FromLong(r->lossless ? 1 : 0)) ||
        !store_put_item(d.get(), "marks_not_carried", store_marks_not_carried(r->marks_not_carried)) ||
        !store_put_item(d.get(), "lineage_approximate_before",
                        r->lineage_approximate_before ? PyLong_FromUnsignedLongLong(*r->lineage_approximate_before)
                                                      : Py_NewRef(Py_None)) ||
        !store_put_item(d.get(), "report", store_str(r->report))) {
      return nullptr;
    }
    return d.release();
  });
}

PyObject* store_convert(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  ModuleState* state = state_of_type(reinterpret_cast<PyTypeObject*>(cls));
  return guarded(state, [&]() -> PyObject* {
    if (state == nullptr) return nullptr;
    PyObject* parsed[3] = {nullptr, nullptr, nullptr};
    if (!parse_fastcall({"convert", {"source", "target", "single_file"}, 2, 2}, args, nargs, kwnames, parsed)) {
      return nullptr;
    }
    std::string source;
    std::string target;
    bool single_file = false;
    if (!read_path(parsed[0], "source", source) || !read_path(parsed[1], "target", target)) return nullptr;
    if (!is_absent(parsed[2]) && !read_bool(parsed[2], "single_file", single_file)) return nullptr;
    auto r = without_interpreter_lock([&]() -> StoreAnswer<persist::ConvertCounts> {
      bool made = false;
      // Left empty at first because the two branches below fill it in different ways, while the
      // hold and the copy need it after both.
      persist::DirPath to;
      // single_file=True makes a container whatever the path looks like. Without it
      // store_target_dir judges by the path, so a target ending in .kvault becomes a container as
      // well.
      if (single_file) {
        auto before = persist::posix_file_system().stat_path(persist::absolute_path(target));
        // The same two-layer test as in the helper. There is no create flag in it because the
        // target of a conversion is opened for creation in each case.
        made = before.has_value() && !before->has_value();
        auto dir = persist::open_single_file_dir(target, true);
        if (!dir) return std::unexpected(store_hand_over(persist::io_error("creating a single-file store", std::move(dir).error())));
        to = persist::DirPath{std::move(*dir), ""};
      } else {
        KW_ASSIGN_OR_RETURN(to, store_target_dir(target, true, made));
      }
      // Held across the copy and its clean-up: a target swapped meanwhile
      // is neither written nor removed.
      const auto hold = persist::hold_target(to);
      bool unused = false;
      KW_ASSIGN_OR_RETURN(const persist::DirPath from, store_target_dir(source, false, unused));
      auto c = persist::convert_store_dir(from, to);
      if (!c) {
        // Takes away the container of a failed copy if this call made it. The source is opened
        // without create and is not written by this clean-up.
        if (made) (void)to.dir->remove_all("");
        return std::unexpected(store_hand_over(c.error()));
      }
      return *c;
    });
    if (!r) return raise_answer(*state, r.error());
    PyRef d(PyDict_New());
    if (!d) return nullptr;
    if (!store_put_item(d.get(), "files", PyLong_FromUnsignedLongLong(r->files)) ||
        !store_put_item(d.get(), "bytes", PyLong_FromUnsignedLongLong(r->bytes))) {
      return nullptr;
    }
    return d.release();
  });
}

// The automatic checkpoint's bounds, as the constructors take them.
#define KW_CHECKPOINT_BOUNDS_DOC                                                                    \
  "``checkpoint_records`` and ``checkpoint_threshold`` (WAL bytes) bound the log an open\n"      \
  "replays: past either the store checkpoints in the background, and a close checkpoints\n"    \
  "if the background one fell behind. ``checkpoint_threshold=0`` turns both off;\n"           \
  "``checkpoint_records=0`` leaves the bytes alone to decide. Not given (or None), the\n"      \
  "records bound grows with the graph (as many records as the last snapshot held vertices\n"   \
  "and edges, 4096 at least), so history keeps about two snapshots beside its WAL. They hold\n" \
  "for this open."

constexpr int kStoreStaticCall = METH_STATIC | METH_FASTCALL | METH_KEYWORDS;

// Static methods get no class; the constructors find the module through
// the Store class, which the method table binds as the first argument of a
// class method instead.
constexpr int kStoreClassCall = METH_CLASS | METH_FASTCALL | METH_KEYWORDS;

// One entry per method, closed by the null entry that the interpreter looks for. The part of a
// text before the "--" line is the signature shown by help() and inspect; it is not tied to the
// parsing, so a renamed argument or changed default has to be altered in both places. The 67108864
// written there is 64 * 1024 * 1024 bytes, while the value in force comes from StoreOptions.
PyMethodDef kStoreMethods[] = {
    {"create", store_cfunction<store_create>(), kStoreClassCall,
     "create(path, *, checkpoint_threshold=67108864, checkpoint_records=None, on_damage=\"maintenance\")\n--\n\n"
     "``Store.create(path, *, on_damage=\"maintenance\")``: creates a store for an empty graph\n"
     "in ``path`` (missing or empty) and opens it. ``on_damage`` is the store's damage policy,\n"
     "fixed for its life: ``\"maintenance\"`` (damage found on disk while it is open makes it\n"
     "read-only) or ``\"continue\"`` (it keeps committing and reports the damage).\n"
     KW_CHECKPOINT_BOUNDS_DOC},
    {"open", store_cfunction<store_open>(), kStoreClassCall,
     "open(path, *, checkpoint_threshold=67108864, checkpoint_records=None)\n--\n\n"
     "``Store.open(path)``: opens the store in ``path`` read-write and runs its recovery\n"
     "(interrupted operations completed, the WAL replayed, an interrupted last write cut).\n"
     "One writer per directory: a second open raises.\n"
     KW_CHECKPOINT_BOUNDS_DOC},
    {"create_file", store_cfunction<store_create_file>(), kStoreClassCall,
     "create_file(path, *, checkpoint_threshold=67108864, checkpoint_records=None, on_damage=\"maintenance\")\n--\n\n"
     "``Store.create_file(path)``: creates a SINGLE-FILE store (the whole store in the one\n"
     "file ``path``, whatever its extension) for an empty graph and opens it. ``Store.create``\n"
     "of a path ending in ``.kvault`` makes one too.\n"
     KW_CHECKPOINT_BOUNDS_DOC},
    {"open_file", store_cfunction<store_open_file>(), kStoreClassCall,
     "open_file(path, *, checkpoint_threshold=67108864, checkpoint_records=None)\n--\n\n"
     "``Store.open_file(path)``: opens the single-file store ``path`` read-write\n"
     "(``Store.open`` of an existing file does the same).\n"
     KW_CHECKPOINT_BOUNDS_DOC},
    {"convert", store_cfunction<store_convert>(), kStoreClassCall,
     "convert(source, target, *, single_file=False)\n--\n\n"
     "``Store.convert(source, target, *, single_file=False)``: copies the closed store in\n"
     "``source`` into ``target`` (a new directory, or a single file: a ``.kvault`` path or\n"
     "``single_file=True``), byte for byte, verified. Returns ``{\"files\", \"bytes\"}``."},
    {"open_backup", store_cfunction<store_open_backup>(), kStoreClassCall,
     "open_backup(path)\n--\n\n"
     "``Store.open_backup(path)``: opens the BACKUP in ``path`` read-only (no lock, nothing\n"
     "written): listing, verify, fork and backups of it work; every write raises."},
    {"restore_backup", store_cfunction<store_restore_backup>(), kStoreClassCall,
     "restore_backup(path)\n--\n\n"
     "``Store.restore_backup(path)``: makes the backup in ``path`` the LIVE store, in place\n"
     "(the same graph id; then ``Store.open(path)``). Returns the cleared marker\n"
     "``{\"commit_seq\", \"taken_at\"}``."},
    {"close", store_cfunction<store_close>(), kStoreMethodCall,
     "close($self)\n--\n\n"
     "``store.close()``: a clean close (WAL synced, lock released); the graph refuses commits\n"
     "afterwards. Closing twice is fine."},
    {"__enter__", reinterpret_cast<PyCFunction>(store_enter), METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", store_cfunction<store_exit>(), kStoreMethodCall, "__exit__($self, *_args)\n--\n\n"},
    {"open_report", store_cfunction<store_open_report>(), kStoreMethodCall,
     "open_report($self)\n--\n\n"
     "``store.open_report()``: what the open did: ``{\"clean_close\", \"commit_seq\",\n"
     "\"commits_replayed\", \"torn_tail_bytes\"}``. After a crash ``torn_tail_bytes`` counts\n"
     "the zeros the WAL had grown ahead of its last record with any record cut short: none\n"
     "of it was an acknowledged commit."},
    {"mark", store_cfunction<store_mark>(), kStoreMethodCall,
     "mark($self, name)\n--\n\n"
     "``store.mark(name)``: names the current position (unique in the store's history)."},
    {"marks", store_cfunction<store_marks>(), kStoreMethodCall,
     "marks($self)\n--\n\n"
     "``store.marks()``: ``[{\"name\", \"commit_seq\", \"time\"}]`` in order."},
    {"snapshots", store_cfunction<store_snapshots>(), kStoreMethodCall,
     "snapshots($self)\n--\n\n"
     "``store.snapshots()``: ``[{\"commit_seq\", \"name\", \"created_at\", \"last_commit_at\",\n"
     "\"vertex_count\", \"edge_count\"}]``, oldest first."},
    {"checkpoint", store_cfunction<store_checkpoint>(), kStoreMethodCall,
     "checkpoint($self, name=None)\n--\n\n"
     "``store.checkpoint(name=None)``: writes a snapshot of the current state; returns its\n"
     "listing ``{\"commit_seq\", \"name\", ...}``."},
    {"prune", store_cfunction<store_prune>(), kStoreMethodCall,
     "prune($self, up_to)\n--\n\n"
     "``store.prune(up_to)``: removes snapshots and WAL only needed for targets before commit\n"
     "``up_to`` (the last two snapshots always stay). ``{\"kept_from\", \"snapshots_removed\",\n"
     "\"segments_removed\", \"marks_unreachable\"}`` (the marks whose history is gone now)."},
    {"compact", store_cfunction<store_compact>(), kStoreMethodCall,
     "compact($self)\n--\n\n"
     "``store.compact()``: a prune up to the current commit, then (a single-file store) the\n"
     "file rewritten without its garbage. ``{\"snapshots_removed\", \"segments_removed\",\n"
     "\"marks_unreachable\", \"compacted\", \"bytes_before\", \"bytes_after\", \"bytes_freed\"}``;\n"
     "``bytes_freed`` is what the file shrank by, or for a directory store what the prune removed."},
    {"compaction_advice", store_cfunction<store_compaction_advice>(), kStoreMethodCall,
     "compaction_advice($self, *, min_ratio=None, min_reclaimable=None, min_size=None)\n--\n\n"
     "``store.compaction_advice(*, min_ratio=None, min_reclaimable=None, min_size=None)``:\n"
     "whether ``compact()`` is worth it now (cheap: no data is read). ``{\"recommended\",\n"
     "\"reason\", \"decided_by\", \"compactable\", \"total_bytes\", \"live_bytes\", \"garbage_bytes\",\n"
     "\"garbage_ratio\", \"prune_bytes\", \"prune_first\", \"reclaimable_bytes\", \"space_needed\",\n"
     "\"free_space\", \"marks_unreachable\"}`` (the marks a prune to now would make unreachable:\n"
     "``compact()`` does not ask, check this first); the defaults: 50 % and 64 MiB to gain, a\n"
     "store of at least 64 MiB."},
    {"backup", store_cfunction<store_backup>(), kStoreMethodCall,
     "backup($self, path, *, full=False, from_memory=False)\n--\n\n"
     "``store.backup(path, *, full=False, from_memory=False)``: a backup taken without\n"
     "blocking writers: full into an empty or new directory, INCREMENTAL into an existing\n"
     "backup of this store (only what is new is copied); ``full=True`` requires an empty or\n"
     "new directory. Every checksum is read in the store and again in the copy; damage raises\n"
     "(nothing of the backup is kept) and is damage found while the store is open (its damage\n"
     "policy applies). ``from_memory=True``: only after damage was found, the graph in memory\n"
     "is written into the backup (fully, or as an increment of a backup of this store), nothing\n"
     "is written to the store. The backup keeps the\n"
     "lineage and opens read-only until ``Store.restore_backup``. Returns ``{\"commit_seq\",\n"
     "\"bytes\", \"incremental\", \"previous_commit_seq\", \"snapshots_copied\", \"segments_copied\",\n"
     "\"tail_bytes\", \"from_memory\", \"warnings\"}``."},
    {"rollback", store_cfunction<store_rollback>(), kStoreMethodCall,
     "rollback($self, *, commit_seq=None, time=None, mark=None, delete=False)\n--\n\n"
     "``store.rollback(*, commit_seq=None, time=None, mark=None, delete=False)``: rolls the\n"
     "store back IN PLACE to the target; the history after it moves to the attic (``delete``:\n"
     "deleted). Returns ``{\"target\", \"previous_commit_seq\", \"attic\"}``."},
    {"attic", store_cfunction<store_attic>(), kStoreMethodCall,
     "attic($self)\n--\n\n"
     "``store.attic()``: the attic entries (history moved aside by rollbacks):\n"
     "``[{\"id\", \"target\", \"last_commit_seq\", \"time\"}]``."},
    {"attic_restore", store_cfunction<store_attic_restore>(), kStoreMethodCall,
     "attic_restore($self, id)\n--\n\n"
     "``store.attic_restore(id)``: undoes the rollback of attic entry ``id`` (only while\n"
     "nothing was committed since); returns the commit the store is at afterwards."},
    {"fork", store_cfunction<store_fork>(), kStoreMethodCall,
     "fork($self, path, *, commit_seq=None, time=None, mark=None)\n--\n\n"
     "``store.fork(path, *, commit_seq=None, time=None, mark=None)``: a NEW store in ``path``\n"
     "from the state at the target (default: the latest), with a new lineage id. Returns its\n"
     "snapshot's dict plus ``\"marks_not_carried\"``: ``[{\"name\", \"commit_seq\"}]``, the marks of\n"
     "the forked history (a fork starts without marks; they stay targets of this store)."},
    {"repair_to", store_cfunction<store_repair_to>(), kStoreMethodCall,
     "repair_to($self, path)\n--\n\n"
     "``store.repair_to(path)``: builds a repaired copy of this store in a NEW directory (a\n"
     "damaged store's files are never changed). Returns ``{\"commit_seq\", \"lossless\",\n"
     "\"marks_not_carried\", \"lineage_approximate_before\", \"report\"}`` (the report as text:\n"
     "repaired, lost, diverged, marks not carried; ``marks_not_carried`` is ``[{\"name\",\n"
     "\"commit_seq\"}]``, the repaired store starts without marks; ``lineage_approximate_before``\n"
     "is the commit before which the lineage is approximate when both GRAPH copies were\n"
     "damaged, else ``None``)."},
    {"verify", store_cfunction<store_verify>(), kStoreMethodCall,
     "verify($self)\n--\n\n"
     "``store.verify()``: scrubs every checksum; ``{\"ok\", \"problems\": [str], \"notes\": [str]}``."},
    {nullptr, nullptr, 0, nullptr},
};
#undef KW_CHECKPOINT_BOUNDS_DOC

// The null after each getter is the missing setter, so assigning to these attributes raises
// AttributeError. Each getter goes through store_call: reading an attribute of a closed store
// raises, and reading one during a long call on the same handle waits for it.
PyGetSetDef kStoreGetSet[] = {
    {"graph", store_get_graph, nullptr,
     "``store.graph``: the store's graph; every commit of it is durable before it returns.", nullptr},
    {"store_id", store_get_store_id, nullptr,
     "``store.store_id``: the store's identity as a canonical UUID string, fixed when the\n"
     "store was created; a fork, repair or conversion is another store with a new one, a\n"
     "restored backup keeps it. An incremental backup requires the same id.",
     nullptr},
    {"backup_marker", store_get_backup_marker, nullptr,
     "``store.backup_marker``: ``None`` for a store; ``{\"commit_seq\", \"taken_at\"}`` for a\n"
     "backup opened with ``Store.open_backup``.",
     nullptr},
    {"damage_policy", store_get_damage_policy, nullptr,
     "``store.damage_policy``: ``\"maintenance\"`` or ``\"continue\"``, fixed when the store was\n"
     "created (``Store.create(path, on_damage=...)``); nothing changes it.",
     nullptr},
    {"damage_found", store_get_damage_found, nullptr,
     "``store.damage_found``: the damage found on disk while the store is open (by a backup,\n"
     "a checkpoint, ``verify``), in order: ``[{\"found_by\", \"at\", \"problems\": [str]}]``; empty\n"
     "while none was.",
     nullptr},
    {"frozen_by_damage", store_get_frozen_by_damage, nullptr,
     "``store.frozen_by_damage``: whether the store turned read-only because damage was found\n"
     "on disk while it is open (its damage policy ``\"maintenance\"``).",
     nullptr},
    {"checkpoint_failure", store_get_checkpoint_failure, nullptr,
     "``store.checkpoint_failure``: ``None`` while automatic checkpoints succeed; the error\n"
     "text of the last one that failed, until a checkpoint succeeds (meanwhile the WAL grows\n"
     "and the next open replays it; ``verify()`` names it too).",
     nullptr},
    {"maintenance", store_get_maintenance, nullptr,
     "``store.maintenance``: ``None`` for a healthy store; the damage report (text) when it\n"
     "opened read-only in maintenance mode because damage was found.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr char kStoreDoc[] = "A Store directory, open read-write (its lock held) until ``close()``.";

// There is no traverse or clear slot: an instance holds a C++ pointer and no Python references of
// its own, so it takes no part in the garbage collector's cycles. An added PyObject member would
// change that.
PyType_Slot kStoreSlots[] = {
    {Py_tp_doc, const_cast<char*>(kStoreDoc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(store_dealloc)},
    {Py_tp_methods, kStoreMethods},
    {Py_tp_getset, kStoreGetSet},
    {0, nullptr},
};

// The base type flag is absent, so Store cannot be subclassed, and the casts and type lookups
// above rely on that. Calling Store() raises TypeError, which leaves new_python_store as the way
// to get an instance and so ensures that each has a slot. The immutable flag stops Python code
// from replacing methods on the class.
PyType_Spec kStoreSpec = {
    "knotwarden.Store",
    sizeof(StoreObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    kStoreSlots,
};

}  // namespace

// Binding the type to the module is what lets the methods find the module state from their class.
// Returns a new reference for the caller to keep, or null with an exception set.
PyTypeObject* make_store_type(PyObject* module) {
  return reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &kStoreSpec, nullptr));
}

}  // namespace knotwarden::python
