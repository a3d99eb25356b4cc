// The binding kit inside an embedded interpreter: lock count and deferred releases, run_unlocked, the call
// boundary's translation of failures, and the borrow flags.
#include <gtest/gtest.h>

#include <Python.h>

#include <stdexcept>
#include <string>

#include "base/failure.hpp"
#include "python/arguments.hpp"
#include "python/borrow.hpp"
#include "python/boundary.hpp"
#include "python/interpreter_lock.hpp"
#include "python/objects.hpp"

namespace orlix::py {
namespace {

class Interpreter : public ::testing::Environment {
 public:
  void SetUp() override {
    Py_InitializeEx(0);
    ASSERT_NE(create_panic_exception_type(), nullptr);
  }
  // The interpreter stays up until the process ends: finalising it would run after gtest's own teardown.
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Interpreter);

// A fresh object whose reference count the tests watch.
PyObject* fresh_object() { return PyList_New(0); }

std::string pending_message(PyObject* expected_type) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  EXPECT_EQ(type, expected_type);
  PyErr_NormalizeException(&type, &value, &tb);
  PyObject* s = PyObject_Str(value);
  std::string out = PyUnicode_AsUTF8(s);
  Py_XDECREF(s);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  return out;
}

TEST(LockCount, ReleasesAreQueuedWhileTheCountIsZero) {
  PyObject* o = fresh_object();
  Py_INCREF(o);
  ASSERT_EQ(Py_REFCNT(o), 2);
  ASSERT_EQ(lock_count(), 0);  // the test thread holds the lock but entered through no binding entry
  const std::size_t before = pending_release_count();
  release_ref(o);
  EXPECT_EQ(Py_REFCNT(o), 2);
  EXPECT_EQ(pending_release_count(), before + 1);
  {
    LockCountScope scope;
    apply_pending_releases();
    EXPECT_EQ(pending_release_count(), 0u);
    EXPECT_EQ(Py_REFCNT(o), 1);
    release_ref(o);  // count non-zero: released at once
  }
}

TEST(RunUnlocked, ReleasesTheLockAndRestoresCountAndQueue) {
  LockCountScope scope;
  PyObject* o = fresh_object();
  Py_INCREF(o);
  Ref held = Ref::steal(o);
  bool had_lock_inside = true;
  long count_inside = -1;
  run_unlocked([&] {
    had_lock_inside = PyGILState_Check() != 0;
    count_inside = lock_count();
    held.reset();  // a release without the lock: queued
  });
  EXPECT_FALSE(had_lock_inside);
  EXPECT_EQ(count_inside, 0);
  EXPECT_EQ(lock_count(), 1);
  EXPECT_TRUE(PyGILState_Check());
  EXPECT_EQ(pending_release_count(), 0u);  // applied after the retake
  EXPECT_EQ(Py_REFCNT(o), 1);
  Py_DECREF(o);
}

TEST(RunUnlocked, FailureTravelsWithTheLockHeld) {
  LockCountScope scope;
  bool lock_held_in_handler = false;
  try {
    run_unlocked([] { orlix::invariant_failure("inner failure"); });
  } catch (const orlix::InvariantFailure& f) {
    lock_held_in_handler = PyGILState_Check() != 0;
    EXPECT_EQ(f.message(), "inner failure");
  }
  EXPECT_TRUE(lock_held_in_handler);
  EXPECT_EQ(lock_count(), 1);
}

struct BoundaryCase {
  const char* name;
  void (*fail)();
  const char* message;
};

class BoundaryFailures : public ::testing::TestWithParam<BoundaryCase> {};

TEST_P(BoundaryFailures, BecomePanicExceptionAfterTheReport) {
  const BoundaryCase& c = GetParam();
  testing::internal::CaptureStderr();
  PyObject* r = call_boundary([&]() -> Outcome<Ref> {
    EXPECT_EQ(lock_count(), 1);
    c.fail();
    return Ref::borrow(Py_None);
  });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(lock_count(), 0);
  EXPECT_EQ(pending_message(panic_exception_type()), c.message);
  EXPECT_NE(err.find(c.message), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Kit, BoundaryFailures,
    ::testing::Values(
        BoundaryCase{"invariant", [] { orlix::invariant_failure("seed shape mismatch"); }, "seed shape mismatch"},
        BoundaryCase{"equality", [] { orlix::equality_failure("lens", "2", "3"); },
                     "assertion `left == right` failed: lens\n  left: 2\n right: 3"},
        BoundaryCase{"std", [] { throw std::runtime_error("plain"); }, "plain"},
        BoundaryCase{"no text", [] { orlix::invariant_failure(""); }, "internal failure without a message"},
        BoundaryCase{"not an exception", [] { throw 42; }, "internal failure without a message"}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (char& ch : n)
        if (ch == ' ') ch = '_';
      return n;
    });

TEST(Boundary, ErrorValuesAreRaisedAsTheirType) {
  PyObject* r = call_boundary([]() -> Outcome<Ref> { return value_error("bad value"); });
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(pending_message(PyExc_ValueError), "bad value");
  PyObject* ok = call_boundary([]() -> Outcome<Ref> { return Ref::borrow(Py_True); });
  EXPECT_EQ(ok, Py_True);
  Py_DECREF(ok);
}

TEST(Boundary, PendingPythonErrorIsFetchedWithItsType) {
  PyObject* r = call_boundary([]() -> Outcome<Ref> {
    PyErr_SetString(PyExc_OverflowError, "too big");
    return Error::fetch();
  });
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(pending_message(PyExc_OverflowError), "too big");
  // Nothing pending: the interpreter's text for a failure that set nothing.
  r = call_boundary([]() -> Outcome<Ref> { return Error::fetch(); });
  EXPECT_EQ(pending_message(PyExc_SystemError), "attempted to fetch exception but none was set");
}

struct Payload {
  int value = 7;
};
using PayloadInstance = Instance<Payload>;

TEST(BorrowFlag, SharedAndExclusiveRules) {
  LockCountScope scope;
  // A bare object carrying a payload and flag, enough for the guards (they only touch the flag and the refcount).
  auto* raw = static_cast<PayloadInstance*>(PyObject_Malloc(sizeof(PayloadInstance)));
  PyObject* o = PyObject_Init(reinterpret_cast<PyObject*>(raw), &PyBaseObject_Type);
  new (raw->storage) Payload();
  new (&raw->flag) BorrowFlag();
  Py_INCREF(o);  // keep it alive past the guards: freed by hand below
  {
    auto a = Shared<Payload>::extract(o);
    auto b = Shared<Payload>::extract(o);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(raw->flag.load(), 2);
    EXPECT_EQ((*a)->value, 7);
    auto c = Exclusive<Payload>::extract(o);
    ASSERT_FALSE(c.ok());
    EXPECT_TRUE(c.error().is_exactly(PyExc_RuntimeError));
    EXPECT_EQ(c.error().message(), "Already borrowed");
    EXPECT_THROW(
        {
          try {
            Exclusive<Payload>::momentary(o);
          } catch (const orlix::InvariantFailure& f) {
            EXPECT_EQ(f.message().rfind("Already borrowed", 0), 0u);
            throw;
          }
        },
        orlix::InvariantFailure);
    // Releasing one of two shared borrows leaves the other: the writer is still refused.
    (*a).reset();
    EXPECT_EQ(raw->flag.load(), 1);
    EXPECT_FALSE(Exclusive<Payload>::extract(o).ok());
    EXPECT_EQ((*b)->value, 7);
  }
  EXPECT_EQ(raw->flag.load(), 0);
  {
    auto w = Exclusive<Payload>::extract(o);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(raw->flag.load(), -1);
    auto r = Shared<Payload>::extract(o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Already mutably borrowed");
    try {
      Shared<Payload>::momentary(o);
      ADD_FAILURE() << "momentary shared borrow of a written object succeeded";
    } catch (const orlix::InvariantFailure& f) {
      EXPECT_EQ(f.message().rfind("Already mutably borrowed", 0), 0u);
    }
  }
  EXPECT_EQ(raw->flag.load(), 0);
  EXPECT_EQ(Py_REFCNT(o), 2);
  PyObject_Free(raw);
}

TEST(BorrowFlag, SharedBorrowsAreCountedOneByOne) {
  BorrowFlag flag;
  ASSERT_TRUE(flag.try_shared());
  ASSERT_TRUE(flag.try_shared());
  ASSERT_TRUE(flag.try_shared());
  flag.release_shared();
  EXPECT_EQ(flag.load(), 2);
  EXPECT_FALSE(flag.try_exclusive());
  flag.release_shared();
  EXPECT_FALSE(flag.try_exclusive());
  flag.release_shared();
  EXPECT_EQ(flag.load(), 0);
  EXPECT_TRUE(flag.try_exclusive());
  EXPECT_FALSE(flag.try_shared());
  flag.release_exclusive();
  EXPECT_EQ(flag.load(), 0);
}

TEST(ArgumentError, OnlyExactTypeErrorIsPrefixed) {
  Error t = argument_error("x", type_error("inner"));
  EXPECT_EQ(t.message(), "argument 'x': inner");
  Error r = argument_error("x", runtime_error("Already borrowed"));
  EXPECT_EQ(r.message(), "Already borrowed");
  EXPECT_TRUE(r.is_exactly(PyExc_RuntimeError));
}

}  // namespace
}  // namespace orlix::py

namespace orlix::py {
namespace {

struct IoCase {
  const char* kind;
  PyObject** type;
};

class IoErrors : public ::testing::TestWithParam<IoCase> {};

TEST_P(IoErrors, MapToTheirExceptionType) {
  Error e = io_error_to_python(GetParam().kind, "some text");
  EXPECT_TRUE(e.is_exactly(*GetParam().type)) << GetParam().kind;
  EXPECT_EQ(e.message(), "some text");
}

INSTANTIATE_TEST_SUITE_P(
    Kit, IoErrors,
    ::testing::Values(IoCase{"NotFound", &PyExc_FileNotFoundError}, IoCase{"PermissionDenied", &PyExc_PermissionError},
                      IoCase{"ConnectionRefused", &PyExc_ConnectionRefusedError},
                      IoCase{"ConnectionReset", &PyExc_ConnectionResetError},
                      IoCase{"ConnectionAborted", &PyExc_ConnectionAbortedError},
                      IoCase{"BrokenPipe", &PyExc_BrokenPipeError}, IoCase{"AlreadyExists", &PyExc_FileExistsError},
                      IoCase{"WouldBlock", &PyExc_BlockingIOError}, IoCase{"TimedOut", &PyExc_TimeoutError},
                      IoCase{"Interrupted", &PyExc_InterruptedError}, IoCase{"InvalidData", &PyExc_OSError},
                      IoCase{"Uncategorized", &PyExc_OSError}));

TEST(Objects, ListTakesOverTheReferencesInOrder) {
  LockCountScope scope;
  PyObject* a = PyList_New(0);
  Py_INCREF(a);
  std::vector<Ref> items;
  items.push_back(Ref::steal(a));
  items.push_back(py_int(7));
  items.push_back(py_float(2.5));
  Ref list = list_from_objects(std::move(items));
  ASSERT_EQ(PyList_GET_SIZE(list.get()), 3);
  EXPECT_EQ(PyList_GET_ITEM(list.get(), 0), a);
  EXPECT_EQ(PyLong_AsLong(PyList_GET_ITEM(list.get(), 1)), 7);
  EXPECT_EQ(PyFloat_AsDouble(PyList_GET_ITEM(list.get(), 2)), 2.5);
  EXPECT_EQ(Py_REFCNT(a), 2);
  list.reset();
  EXPECT_EQ(Py_REFCNT(a), 1);
  Py_DECREF(a);
}

}  // namespace
}  // namespace orlix::py
