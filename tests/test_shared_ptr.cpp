// Shared ownership: owner groups, weak references, enable_shared_from_this,
// the control block's layout and slot order, the three consistency checks,
// bad_weak_ptr through the throw wrapper, and control-block allocation
// failure (through the interposed operator new).
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

// The weak header first: it must be usable on its own.
#include "nivor/smart_ptr/enable_shared_from_this.hpp"
#include "nivor/smart_ptr/shared_ptr.hpp"
#include "nivor/smart_ptr/weak_ptr.hpp"
#include "support/fault_injection.hpp"

namespace {

using nivor::enable_shared_from_this;
using nivor::shared_ptr;
using nivor::weak_ptr;

// Counts the lives of the objects a test makes.
struct tally {
  // Raised by the constructors of tracked, esft_tracked and throws_on_construction; the last
  // raises it and then throws, so there it counts attempts and not finished objects.
  int constructed = 0;
  int destroyed = 0;
};

// Holds a pointer to the caller's tally, so the tally has to outlive the object: the tests declare
// it before the pointers that own the object. Copying is deleted, so one count in `constructed`
// stands for one distinct object, and `destroyed` going past it would mean a double deletion.
struct tracked {
  explicit tracked(tally& t) : counts(&t) { ++counts->constructed; }
  tracked(tally& t, int v) : counts(&t), value(v) { ++counts->constructed; }
  tracked(const tracked&) = delete;
  tracked& operator=(const tracked&) = delete;
  ~tracked() { ++counts->destroyed; }
  tally* counts;
  int value = 42;
};

// A deleter that tells when the control block holding it is destroyed: the
// block owns the one live instance (moved-from instances do not count), so
// `live` is 1 while the block exists and 0 once it is gone.
struct block_probe {
  int live = 0;
  int deletions = 0;
};

// Copying adds an instance to the probe's `live`, and destruction takes one away. A temporary
// passed by value gives live 1; each move hands the probe on and leaves live at 1; the emptied
// source then skips its decrement. An intermediate copy raises live to 2 until that copy dies.
struct probing_deleter {
  explicit probing_deleter(block_probe& p) : probe(&p) { ++probe->live; }
  probing_deleter(const probing_deleter& o) : probe(o.probe) { ++probe->live; }
  // The source gives up its probe so that its destructor does not count down. A moved-from deleter
  // must not be called, since its call operator uses `probe` unchecked. The null also lets a test
  // tell whether a deleter was moved from.
  probing_deleter(probing_deleter&& o) noexcept : probe(o.probe) { o.probe = nullptr; }
  probing_deleter& operator=(const probing_deleter&) = delete;
  ~probing_deleter() {
    if (probe) --probe->live;
  }
  // The count goes up even for a null pointer, where the delete does nothing, so `deletions`
  // counts calls of the deleter and not destroyed objects.
  template <class T>
  void operator()(T* p) const {
    ++probe->deletions;
    delete p;
  }
  block_probe* probe;
};

// Lets a shared_ptr adopt an address that something else owns, such as an object on the stack or
// one that already belongs to another group. Whoever really owns the object must keep it alive for
// as long as it is used.
struct no_delete {
  template <class T>
  void operator()(T*) const {}
};

// The pointer types' layout: {stored pointer, block pointer}; the block is
// {table, int32 use_counter, int32 weak_counter}. Read through memcpy, as
// another module compiled from its own copy of the headers would see it.
struct raw_counts {
  // Both counters are filled by a single copy from the block, so the order and width of these two
  // members must stay the same as in the block.
  std::int32_t use;
  // The owners together hold one weak reference of their own, on top of those of the weak_ptr
  // objects. One owner and one weak_ptr read {1, 2}; with the owner gone and the weak_ptr left,
  // {0, 1}.
  std::int32_t weak;
  bool operator==(const raw_counts& o) const { return use == o.use && weak == o.weak; }
};

// Lets a failed EXPECT_EQ print both counters by name instead of the bytes of the struct.
std::ostream& operator<<(std::ostream& os, const raw_counts& c) {
  return os << "{use " << c.use << ", weak " << c.weak << "}";
}

// Goes around get(), so it also reads the address kept in a weak_ptr, expired or not, without
// taking a lock. The size check keeps the copy from reading past a pointer type that is not
// exactly two words.
template <class P>
void* stored_word(const P& p) {
  void* words[2];
  static_assert(sizeof(P) == sizeof words, "two words");
  std::memcpy(words, static_cast<const void*>(&p), sizeof words);
  return words[0];
}

// Gives null for a pointer without a block, such as a default-constructed one. Two pointers belong
// to the same group when their block words are equal, whatever addresses they store.
template <class P>
void* block_word(const P& p) {
  void* words[2];
  std::memcpy(words, static_cast<const void*>(&p), sizeof words);
  return words[1];
}

// The pointer must have a block: the counters are read right behind the block's table pointer, and
// an empty pointer would lead to an address near null. A weak_ptr whose object is gone is fine,
// because it still holds its block.
template <class P>
raw_counts counts_of(const P& p) {
  raw_counts c;
  std::memcpy(&c, static_cast<const char*>(block_word(p)) + sizeof(void*), sizeof c);
  return c;
}

// "Assertion `<expr>' failed", with the expression matched literally.
std::string assertion_report(const std::string& expr) {
  // Death tests match the message as a regular expression, so characters special to one get a
  // backslash: `p.get() == this` becomes `p\.get\(\) == this`. Unescaped, the parentheses would
  // form a group and the text would no longer match itself.
  std::string escaped;
  for (char ch : expr) {
    if (std::strchr("\\^$.|?*+()[]{}", ch)) escaped += '\\';
    escaped += ch;
  }
  return "Assertion `" + escaped + "' failed";
}

// ---------------------------------------------------------------------------
// Owner groups

TEST(SharedPtrOwnership, CopiesShareOneGroupAndTheLastOwnerDeletesOnce) {
  tally t;
  // Declared outside the inner scopes so that it outlives both owners. The use count it follows
  // goes 1, 2, 1 and then 0 at the closing brace, where the object is deleted.
  weak_ptr<tracked> observer;
  {
    shared_ptr<tracked> first(new tracked(t));
    EXPECT_EQ(first.use_count(), 1);
    {
      shared_ptr<tracked> second(first);
      EXPECT_EQ(first.use_count(), 2);
      EXPECT_EQ(second.get(), first.get());
      observer = second;
      EXPECT_EQ(observer.use_count(), 2);
    }
    EXPECT_EQ(first.use_count(), 1);
    EXPECT_EQ(t.destroyed, 0);
  }
  EXPECT_EQ(t.constructed, 1);
  EXPECT_EQ(t.destroyed, 1);
  EXPECT_TRUE(observer.expired());
  EXPECT_EQ(observer.use_count(), 0);
  EXPECT_FALSE(observer.lock());
  EXPECT_THROW(shared_ptr<tracked>{observer}, nivor::bad_weak_ptr);
}

TEST(SharedPtrOwnership, BlockOutlivesTheObjectWhileAWeakReferenceRemains) {
  tally t;
  block_probe probe;
  weak_ptr<tracked> w;
  {
    shared_ptr<tracked> owner(new tracked(t), probing_deleter(probe));
    w = owner;
    EXPECT_EQ(probe.live, 1);
  }
  EXPECT_EQ(probe.deletions, 1);
  EXPECT_EQ(t.destroyed, 1);
  EXPECT_EQ(probe.live, 1) << "the weak reference keeps the block";
  // A weak_ptr can be copied after its object is gone: the copy takes its own reference on the
  // block. That is why w.reset() leaves the block in place and the second reset is the one that
  // destroys it.
  weak_ptr<tracked> second_observer(w);
  w.reset();
  EXPECT_EQ(probe.live, 1);
  second_observer.reset();
  EXPECT_EQ(probe.live, 0) << "the last weak reference destroys the block";
  EXPECT_EQ(probe.deletions, 1);
}

// The block is typed on the adopted pointer, so the object is deleted as
// what it was created as, whatever the pointer's declared type.
struct plain_base {
  int base_value = 1;
};
// The base has no virtual destructor, so a delete through plain_base* would not properly destroy
// the tracked member. The tally therefore shows whether the block remembered the derived type.
struct derived_from_plain : plain_base {
  explicit derived_from_plain(tally& t) : object(t) {}
  tracked object;
};

TEST(SharedPtrOwnership, DeletesThroughTheAdoptedTypeNotTheDeclaredOne) {
  tally as_base, as_void;
  {
    shared_ptr<plain_base> b(new derived_from_plain(as_base));
    shared_ptr<void> v(new tracked(as_void));
    // The conversion starts from a temporary, whose share must pass on or be dropped, leaving one
    // owner. Together with `b` this makes two derived objects on as_base, hence the two
    // destructions checked below.
    shared_ptr<plain_base> converted =
        shared_ptr<derived_from_plain>(new derived_from_plain(as_base));
    EXPECT_EQ(converted.use_count(), 1);
  }
  EXPECT_EQ(as_base.destroyed, 2);
  EXPECT_EQ(as_void.destroyed, 1);
}

// Adopting a typed null pointer differs from having no pointer at all: it makes a block with a use
// count of 1, while a default-constructed shared_ptr reports 0. The truth test looks at the stored
// address, so both are false.
TEST(SharedPtrOwnership, ANullPointerStillGetsABlockThatDeletesNothing) {
  block_probe probe;
  {
    shared_ptr<tracked> adopted_null(static_cast<tracked*>(nullptr));
    EXPECT_FALSE(adopted_null);
    EXPECT_EQ(adopted_null.use_count(), 1);
    shared_ptr<tracked> with_deleter(static_cast<tracked*>(nullptr), probing_deleter(probe));
    EXPECT_EQ(with_deleter.use_count(), 1);
  }
  EXPECT_EQ(probe.deletions, 1) << "the deleter runs, on a null pointer";
  EXPECT_EQ(probe.live, 0);
}

TEST(SharedPtrOwnership, AliasingSharesOwnershipWhilePointingElsewhere) {
  tally t;
  shared_ptr<tracked> owner(new tracked(t));
  // The new pointer joins the owner's group but stores the address of a member. No separate
  // deletion of the int may ever happen; the group deletes the whole tracked object when `member`,
  // by then the last owner, is reset.
  shared_ptr<int> member(owner, &owner->value);
  EXPECT_EQ(member.get(), &owner->value);
  EXPECT_EQ(owner.use_count(), 2);
  EXPECT_EQ(block_word(member), block_word(owner));
  owner.reset();
  EXPECT_EQ(t.destroyed, 0) << "the alias keeps the whole object";
  EXPECT_EQ(*member, 42);
  member.reset();
  EXPECT_EQ(t.destroyed, 1);
}

TEST(SharedPtrOwnership, MovesTransferWithoutTouchingTheCounters) {
  tally t;
  shared_ptr<tracked> a(new tracked(t));
  // One owner and no weak_ptr, so this is {1, 1}. The same pair is expected in `b` and later in
  // `c`, since a move hands over the share and must not leave an extra count behind.
  const raw_counts before = counts_of(a);
  tracked* const object = a.get();

  shared_ptr<tracked> b(std::move(a));
  EXPECT_EQ(a.get(), nullptr);
  EXPECT_EQ(a.use_count(), 0);
  EXPECT_EQ(b.get(), object);
  EXPECT_EQ(counts_of(b), before);

  tally other;
  shared_ptr<tracked> c(new tracked(other));
  c = std::move(b);  // c's previous object has no owner left
  EXPECT_EQ(other.destroyed, 1);
  EXPECT_EQ(b.get(), nullptr);
  EXPECT_EQ(c.get(), object);
  EXPECT_EQ(counts_of(c), before);

  weak_ptr<tracked> w(c);
  weak_ptr<tracked> moved_w(std::move(w));
  EXPECT_EQ(w.use_count(), 0);
  // The temporary from lock() is gone at the end of this statement, so the counters read next are
  // back to one owner, with the weak reference of moved_w and the group's own making 2.
  EXPECT_EQ(moved_w.lock().get(), object);
  EXPECT_EQ(counts_of(c), (raw_counts{1, 2}));
  c.reset();
  EXPECT_EQ(t.destroyed, 1);
  EXPECT_TRUE(moved_w.expired());
}

TEST(SharedPtrOwnership, SwapExchangesPointersAndGroups) {
  tally t1, t2;
  shared_ptr<tracked> a(new tracked(t1));
  shared_ptr<tracked> a2(a);
  shared_ptr<tracked> b(new tracked(t2));
  tracked* const pa = a.get();
  tracked* const pb = b.get();
  // The unqualified call is found through the namespace of shared_ptr. Counts travel with the
  // groups: `a` takes over the single-owner group, and `b` now shares the other one with a2, so
  // resetting `a` destroys only the t2 object.
  swap(a, b);
  EXPECT_EQ(a.get(), pb);
  EXPECT_EQ(b.get(), pa);
  EXPECT_EQ(a.use_count(), 1);
  EXPECT_EQ(b.use_count(), 2);
  a.reset();
  EXPECT_EQ(t2.destroyed, 1);
  EXPECT_EQ(t1.destroyed, 0);
}

// ---------------------------------------------------------------------------
// reset, truth test, comparisons

TEST(SharedPtrReset, NullResetEmptiesThisPointerAndDropsOneOwner) {
  tally t;
  shared_ptr<tracked> keeper(new tracked(t));
  shared_ptr<tracked> p(keeper);
  p.reset(static_cast<tracked*>(nullptr));  // passes the "p == 0 || p != px" check
  EXPECT_EQ(p.get(), nullptr);
  EXPECT_FALSE(p);
  EXPECT_EQ(keeper.use_count(), 1);
  EXPECT_NE(block_word(p), block_word(keeper)) << "a group of its own, owning nothing";

  // Without an argument, reset leaves no block at all, so the count is 0 and the block word null.
  // The typed null above had left `p` with a block of its own.
  p.reset();
  EXPECT_EQ(p.use_count(), 0);
  EXPECT_EQ(block_word(p), nullptr);
  EXPECT_EQ(t.destroyed, 0);
}

TEST(SharedPtrReset, ResetWithANewObjectMakesItsSingleOwner) {
  tally old_object, new_object;
  shared_ptr<tracked> p(new tracked(old_object));
  shared_ptr<tracked> other_owner(p);
  p.reset(new tracked(new_object));
  EXPECT_EQ(p.use_count(), 1);
  EXPECT_EQ(other_owner.use_count(), 1);
  // The tally pointer tells which object `p` reaches now. The old object lives on through
  // other_owner and is destroyed only when that one is reset.
  EXPECT_EQ(p->counts, &new_object);
  other_owner.reset();
  EXPECT_EQ(old_object.destroyed, 1);
  p.reset();
  EXPECT_EQ(new_object.destroyed, 1);
}

TEST(SharedPtrReset, ResetWithDeleterAndAliasingReset) {
  tally t;
  block_probe probe;
  shared_ptr<tracked> p;
  p.reset(new tracked(t), probing_deleter(probe));
  EXPECT_NE(nivor::get_deleter<probing_deleter>(p), nullptr);
  shared_ptr<int> alias;
  // The aliasing form of reset joins p's group, which raises its count to 2. Resetting `p` then
  // leaves `alias` as the last owner, and its reset runs the deleter on the tracked object, not on
  // the int.
  alias.reset(p, &p->value);
  EXPECT_EQ(p.use_count(), 2);
  p.reset();
  alias.reset();
  EXPECT_EQ(probe.deletions, 1);
  EXPECT_EQ(probe.live, 0);
}

TEST(SharedPtrCompare, TruthTestAndNullComparisons) {
  tally t;
  // The pointers are const so that the truth test and the comparisons, with nullptr on either
  // side, are also shown to work on const objects.
  const shared_ptr<tracked> empty;
  const shared_ptr<tracked> from_nullptr(nullptr);
  const shared_ptr<tracked> owning(new tracked(t));
  EXPECT_FALSE(empty);
  EXPECT_FALSE(from_nullptr);
  EXPECT_TRUE(owning);
  EXPECT_TRUE(empty == nullptr);
  EXPECT_TRUE(nullptr == from_nullptr);
  EXPECT_TRUE(owning != nullptr);
  EXPECT_TRUE(nullptr != owning);
  EXPECT_FALSE(owning == nullptr);
  EXPECT_EQ(empty.use_count(), 0);
}

TEST(SharedPtrCompare, EqualityIsByStoredAddressOnlyOwnerOrderByGroup) {
  tally t;
  shared_ptr<tracked> a(new tracked(t));
  // A second group for an address that the first already owns. It needs the deleter that does
  // nothing, or the object would be deleted once by each group.
  shared_ptr<tracked> same_address_other_group(a.get(), no_delete());
  EXPECT_TRUE(a == same_address_other_group);
  EXPECT_FALSE(a != same_address_other_group);
  EXPECT_TRUE(a.owner_before(same_address_other_group) || same_address_other_group.owner_before(a));

  // The opposite case: another address in the same group. Neither pointer comes before the other,
  // which is how an owner order says that two are equivalent.
  shared_ptr<int> alias(a, &a->value);
  EXPECT_FALSE(a.owner_before(alias));
  EXPECT_FALSE(alias.owner_before(a));

  // owner_less keys stay put when the object is gone.
  std::map<weak_ptr<tracked>, int, nivor::owner_less<weak_ptr<tracked>>> by_owner;
  // The key is a weak_ptr made from `a`. It holds a reference on the block, so the block's
  // address, and with it the key's place in the map, stays valid after the object is destroyed.
  by_owner[a] = 1;
  by_owner[same_address_other_group] = 2;
  weak_ptr<tracked> observer(a);
  // From here on the second group stores the address of a destroyed object. It may still be
  // compared by owner, as below, but must not be dereferenced.
  a.reset();
  alias.reset();
  ASSERT_TRUE(observer.expired());
  EXPECT_EQ(by_owner.size(), 2u);
  EXPECT_EQ(by_owner[observer], 1);
  EXPECT_TRUE((nivor::owner_less<>()(observer, same_address_other_group)) !=
              (nivor::owner_less<>()(same_address_other_group, observer)));
}

// ---------------------------------------------------------------------------
// Conversions

struct left_base {
  virtual ~left_base() = default;
  int left = 1;
};
struct right_base {
  virtual ~right_base() = default;
  int right = 2;
};
// With two polymorphic bases, the right_base part lies at another address than the whole object,
// so a conversion that forgot to adjust the pointer would show up. The virtual functions are also
// what dynamic_pointer_cast needs.
struct both : left_base, right_base {};

struct virtual_base {
  virtual ~virtual_base() = default;
  int v = 3;
};
// The place of a virtual base is found through the object at run time, so converting a raw pointer
// to virtual_base* reads the object and requires it to be alive.
struct virtually_derived : virtual virtual_base {};

TEST(SharedPtrConversion, DerivedToBaseAdjustsThePointerAndKeepsTheGroup) {
  shared_ptr<both> d(new both);
  shared_ptr<right_base> r(d);
  EXPECT_EQ(r.get(), static_cast<right_base*>(d.get()));
  EXPECT_NE(static_cast<void*>(r.get()), static_cast<void*>(d.get()));
  EXPECT_EQ(d.use_count(), 2);
  shared_ptr<right_base> moved(std::move(d));
  // The two owners are `r` and `moved`: the converting move took over d's share and added none.
  EXPECT_EQ(moved.use_count(), 2);
  EXPECT_EQ(d.get(), nullptr);

  weak_ptr<both> wd(nivor::static_pointer_cast<both>(moved));
  weak_ptr<right_base> wr(wd);
  EXPECT_EQ(wr.lock().get(), r.get());
  // Assigns from a temporary weak_ptr of the derived type, so the moving conversion is covered as
  // well. The address must again be that of the right_base part, as with the constructor above.
  wr = weak_ptr<both>(wd);
  EXPECT_EQ(wr.lock().get(), r.get());
}

TEST(SharedPtrConversion, ConvertingAnExpiredWeakPointerReadsNoFreedObject) {
  // Reaching a virtual base needs the object; the conversion must not
  // compute it from a dangling pointer.
  weak_ptr<virtually_derived> w;
  {
    shared_ptr<virtually_derived> owner(new virtually_derived);
    w = owner;
    weak_ptr<virtual_base> live(w);
    EXPECT_EQ(live.lock().get(), static_cast<virtual_base*>(owner.get()));
  }
  ASSERT_TRUE(w.expired());
  weak_ptr<virtual_base> converted(w);
  EXPECT_TRUE(converted.expired());
  EXPECT_EQ(converted.lock(), nullptr);
  weak_ptr<virtual_base> assigned;
  assigned = w;
  EXPECT_TRUE(assigned.expired());
}

TEST(SharedPtrConversion, PointerCastsShareTheGroup) {
  shared_ptr<left_base> l(new both);
  // A cast sideways: left_base and right_base are unrelated, and the cast succeeds because the
  // object is a `both`. The casts to virtual_base fail and give an empty pointer that takes no
  // share, so they do not raise the count.
  shared_ptr<right_base> r = nivor::dynamic_pointer_cast<right_base>(l);
  ASSERT_TRUE(r);
  EXPECT_EQ(l.use_count(), 2);
  EXPECT_EQ(nivor::dynamic_pointer_cast<virtual_base>(l), nullptr);
  EXPECT_EQ(nivor::dynamic_pointer_cast<virtual_base>(l).use_count(), 0);
  shared_ptr<both> s = nivor::static_pointer_cast<both>(l);
  EXPECT_EQ(static_cast<right_base*>(s.get()), r.get());
  shared_ptr<const both> c = s;
  shared_ptr<both> unconst = nivor::const_pointer_cast<both>(c);
  EXPECT_EQ(unconst.get(), s.get());
  // The five owners are `l`, `r`, `s`, `c` and `unconst`, all in one group.
  EXPECT_EQ(l.use_count(), 5);
}

TEST(SharedPtrConversion, UniquePtrHandsOverObjectAndDeleter) {
  tally t;
  block_probe probe;
  std::unique_ptr<tracked, probing_deleter> u(new tracked(t), probing_deleter(probe));
  shared_ptr<tracked> s(std::move(u));
  EXPECT_FALSE(u);
  EXPECT_EQ(s.use_count(), 1);
  ASSERT_NE(nivor::get_deleter<probing_deleter>(s), nullptr);
  s.reset();
  EXPECT_EQ(probe.deletions, 1);
  EXPECT_EQ(t.destroyed, 1);
  EXPECT_EQ(probe.live, 0);

  // A deleter held by reference stays that one deleter object.
  block_probe by_reference;
  probing_deleter shared_deleter(by_reference);
  // The deleter type is a reference, so the block must refer to shared_deleter instead of taking
  // it over. Moving from it would set its probe to null, which is what the later check on the
  // address rules out.
  std::unique_ptr<tracked, probing_deleter&> ur(new tracked(t), shared_deleter);
  shared_ptr<tracked>(std::move(ur)).reset();
  EXPECT_EQ(by_reference.deletions, 1);
  EXPECT_EQ(shared_deleter.probe, &by_reference) << "not moved from";
  EXPECT_EQ(t.destroyed, 2);

  std::unique_ptr<tracked> empty;
  shared_ptr<tracked> from_empty(std::move(empty));
  // An empty unique_ptr yields no block at all, unlike a null raw pointer, which is adopted with a
  // count of 1.
  EXPECT_EQ(from_empty.use_count(), 0);
}

TEST(SharedPtrDeleter, GetDeleterFindsOnlyTheDeleterTheBlockHolds) {
  tally t;
  block_probe probe;
  shared_ptr<tracked> with(new tracked(t), probing_deleter(probe));
  shared_ptr<tracked> plain(new tracked(t));
  // The result points at the deleter inside the block, so it is good only while the block lives.
  // Asking for another type, asking a block made without a deleter, or asking an empty pointer
  // gives null.
  probing_deleter* found = nivor::get_deleter<probing_deleter>(with);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->probe, &probe);
  EXPECT_EQ(nivor::get_deleter<no_delete>(with), nullptr);
  EXPECT_EQ(nivor::get_deleter<probing_deleter>(plain), nullptr);
  EXPECT_EQ(nivor::get_deleter<probing_deleter>(shared_ptr<tracked>()), nullptr);
}

TEST(SharedPtrMakeShared, OneAllocationForObjectAndBlock) {
  tally t;
  // Clears the counter right before the call under test, so that earlier allocations are left out
  // of the number read below.
  nivor_test::reset_counts();
  shared_ptr<tracked> p = nivor::make_shared<tracked>(t, 7);
  EXPECT_EQ(nivor_test::count(nivor_test::call::operator_new), 1u);
  EXPECT_EQ(p->value, 7);
  EXPECT_EQ(p.use_count(), 1);
  weak_ptr<tracked> w(p);
  // The object's destructor runs as soon as the last owner is gone, although `w` still holds the
  // block and the memory shared with it. Destruction follows the use count, storage the weak
  // count.
  p.reset();
  EXPECT_EQ(t.destroyed, 1);
  EXPECT_TRUE(w.expired());

  nivor_test::reset_counts();
  shared_ptr<tracked> adopted(new tracked(t));
  EXPECT_EQ(nivor_test::count(nivor_test::call::operator_new), 2u) << "object, then block";
}

// The count is raised before the throw, so a tally of 1 proves that the constructor was reached.
// Its own destructor never runs, because the object was not completed.
struct throws_on_construction {
  explicit throws_on_construction(tally& t) {
    ++t.constructed;
    throw std::runtime_error("refused");
  }
};

TEST(SharedPtrMakeShared, AThrowingConstructorLeavesNothingBehind) {
  tally t;
  EXPECT_THROW(nivor::make_shared<throws_on_construction>(t), std::runtime_error);
  EXPECT_EQ(t.constructed, 1);
  // Nothing leaks (the sanitizer build checks the block's memory).
}

// ---------------------------------------------------------------------------
// Control-block allocation failure

struct esft_tracked : enable_shared_from_this<esft_tracked> {
  explicit esft_tracked(tally& t) : counts(&t) { ++counts->constructed; }
  // A copy is a further object with its own destructor call, so it is counted as constructed too.
  // The base is copied explicitly; it must not pass on the source's owner, which
  // CopiesAreUnownedAndAssignmentKeepsTheOwner checks.
  esft_tracked(const esft_tracked& o) : enable_shared_from_this(o), counts(o.counts) {
    ++counts->constructed;
  }
  // Makes no object, so nothing is counted, but it does copy the tally pointer: the target reports
  // its destruction to the source's tally from then on.
  esft_tracked& operator=(const esft_tracked&) = default;
  ~esft_tracked() { ++counts->destroyed; }
  tally* counts;
};

// Each case adopts an object it has already made while the next allocation
// of this thread fails; the adoption must throw std::bad_alloc after deleting
// the object exactly once.
struct adoption_case {
  const char* name;
  void (*adopt_under_failure)(tally& adopted);
};

// Runs `adopt` while the next allocation of this thread fails; nothing but
// `adopt` runs while the fault is armed.
template <class Adopt>
void expect_bad_alloc(Adopt&& adopt) {
  bool threw = false;
  unsigned failures = 0;
  {
    nivor_test::fault f(nivor_test::call::operator_new, ENOMEM);
    try {
      adopt();
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    // Read while the fault object still exists. The expectations wait until it is gone, because if
    // `adopt` had allocated nothing the fault would still be armed and could hit an allocation of
    // the test framework.
    failures = f.failures();
  }
  EXPECT_TRUE(threw);
  // Exactly one injected failure ties the exception to the fault. A bad_alloc from elsewhere would
  // leave this at 0, and a retry that failed again would make it 2.
  EXPECT_EQ(failures, 1u);
}

// Each row calls `new` before it arms the fault, otherwise that allocation would be the one to
// fail and there would be nothing to adopt. The lambdas capture nothing, which lets them convert
// to the plain function pointer in adoption_case.
const adoption_case adoption_cases[] = {
    {"constructor from a pointer",
     [](tally& t) {
       tracked* p = new tracked(t);
       expect_bad_alloc([&] { shared_ptr<tracked> s(p); });
     }},
    {"constructor from a derived pointer",
     [](tally& t) {
       derived_from_plain* p = new derived_from_plain(t);
       // The cleanup must delete the pointer as derived_from_plain, the type it was passed as;
       // through plain_base* the tally would not be reliably updated.
       expect_bad_alloc([&] { shared_ptr<plain_base> s(p); });
     }},
    {"enable_shared_from_this object",
     [](tally& t) {
       esft_tracked* p = new esft_tracked(t);
       expect_bad_alloc([&] { shared_ptr<esft_tracked> s(p); });
     }},
    {"reset with a pointer keeps the previous owner",
     [](tally& t) {
       // The earlier object gets its own tally, so that `t` counts just the adopted one and the
       // shared checks of one construction and one destruction still hold.
       tally previous;
       shared_ptr<tracked> s(new tracked(previous));
       tracked* const before = s.get();
       tracked* p = new tracked(t);
       // The new block has to be made before the old one is let go. The other order would lose the
       // previous object when the allocation fails.
       expect_bad_alloc([&] { s.reset(p); });
       EXPECT_EQ(s.get(), before);
       EXPECT_EQ(s.use_count(), 1);
       EXPECT_EQ(previous.destroyed, 0);
     }},
    {"constructor with a deleter runs the deleter",
     [](tally& t) {
       block_probe probe;
       tracked* p = new tracked(t);
       expect_bad_alloc([&] { shared_ptr<tracked> s(p, probing_deleter(probe)); });
       // The given deleter has to do the cleanup, not a plain delete. With `live` at 0, no copy of
       // the deleter is left over from the failed construction.
       EXPECT_EQ(probe.deletions, 1);
       EXPECT_EQ(probe.live, 0);
     }},
};

// Found by the test framework through the argument's namespace; without it, a failing case would
// be shown as raw bytes.
void PrintTo(const adoption_case& c, std::ostream* os) {
  *os << c.name;
}

class SharedPtrAllocationFailure : public ::testing::TestWithParam<adoption_case> {};

// Runs after the fault has been disarmed inside the case. A leaked object would show destroyed 0,
// a double deletion 2.
TEST_P(SharedPtrAllocationFailure, ObjectDeletedOnceAndFailurePropagates) {
  tally t;
  GetParam().adopt_under_failure(t);
  EXPECT_EQ(t.constructed, 1);
  EXPECT_EQ(t.destroyed, 1);
}

INSTANTIATE_TEST_SUITE_P(Adoptions, SharedPtrAllocationFailure, ::testing::ValuesIn(adoption_cases),
                         [](const ::testing::TestParamInfo<adoption_case>& param_info) {
                           std::string name;
                           // Test names may hold only letters, digits and underscores, so
                           // "constructor from a pointer" becomes "constructor_from_a_pointer".
                           // The results must stay distinct from each other. The cast is needed
                           // because isalnum is undefined for negative char values.
                           for (const char* c = param_info.param.name; *c; ++c)
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           return name;
                         });

TEST(SharedPtrAllocationFailureOther, UniquePtrKeepsItsObject) {
  tally t;
  std::unique_ptr<tracked> u(new tracked(t));
  // Here failure must not delete the object, in contrast to the raw-pointer cases: the unique_ptr
  // may be released only after the block exists, so the caller keeps a usable owner.
  expect_bad_alloc([&] { shared_ptr<tracked> s(std::move(u)); });
  ASSERT_TRUE(u) << "still owned by the unique_ptr";
  EXPECT_EQ(t.destroyed, 0);
  u.reset();
  EXPECT_EQ(t.destroyed, 1);
}

TEST(SharedPtrAllocationFailureOther, MakeSharedConstructsNothing) {
  tally t;
  expect_bad_alloc([&] { nivor::make_shared<tracked>(t); });
  // The single allocation comes first, so when it fails the constructor of tracked has not been
  // called and there is nothing to destroy.
  EXPECT_EQ(t.constructed, 0);
}

// ---------------------------------------------------------------------------
// Weak references

TEST(WeakPtr, LockGivesAnEmptyPointerInsteadOfThrowing) {
  tally t;
  weak_ptr<tracked> never_assigned;
  EXPECT_TRUE(never_assigned.expired());
  EXPECT_EQ(never_assigned.lock(), nullptr);
  EXPECT_EQ(never_assigned.lock().use_count(), 0);

  shared_ptr<tracked> owner(new tracked(t));
  weak_ptr<tracked> w(owner);
  {
    shared_ptr<tracked> locked = w.lock();
    EXPECT_EQ(locked.get(), owner.get());
    EXPECT_EQ(owner.use_count(), 2);
  }
  owner.reset();
  // The block is still held by `w`, but its use count is 0, so lock() cannot add an owner and
  // returns a pointer without a group.
  shared_ptr<tracked> after = w.lock();
  EXPECT_EQ(after.get(), nullptr);
  EXPECT_EQ(after.use_count(), 0);
}

TEST(WeakPtr, AssigningFromTheSharedHandleOfItsOwnBlockChangesNoCounter) {
  tally t;
  shared_ptr<tracked> owner(new tracked(t));
  weak_ptr<tracked> w(owner);
  const raw_counts before = counts_of(owner);
  EXPECT_EQ(before, (raw_counts{1, 2}));
  w = owner;
  EXPECT_EQ(counts_of(owner), before);
  shared_ptr<int> alias(owner, &owner->value);
  weak_ptr<int> wi(alias);
  // This is {2, 3}: `owner` and `alias` as owners; `w`, `wi` and the group's own reference as weak
  // ones.
  const raw_counts with_alias = counts_of(owner);
  wi = alias;
  EXPECT_EQ(counts_of(owner), with_alias);
}

TEST(WeakPtr, ReassigningMovesTheWeakReferenceBetweenBlocks) {
  tally t1, t2;
  shared_ptr<tracked> a(new tracked(t1));
  shared_ptr<tracked> b(new tracked(t2));
  weak_ptr<tracked> w(a);
  EXPECT_EQ(counts_of(a), (raw_counts{1, 2}));
  w = b;
  // The reference held by `w` has left the first block, where only the group's own remains, and
  // has been added to the second, which goes from 1 to 2.
  EXPECT_EQ(counts_of(a), (raw_counts{1, 1}));
  EXPECT_EQ(counts_of(b), (raw_counts{1, 2}));
  EXPECT_EQ(w.lock().get(), b.get());
  w.reset();
  EXPECT_EQ(counts_of(b), (raw_counts{1, 1}));
}

// ---------------------------------------------------------------------------
// bad_weak_ptr through the throw wrapper

void throw_from_expired_weak() {
  tally t;
  weak_ptr<tracked> w;
  {
    shared_ptr<tracked> owner(new tracked(t));
    w = owner;
  }
  // The constructor throws, so `never` does not come into being. The owner above has to be gone by
  // now, or this would simply add a second owner.
  shared_ptr<tracked> never(w);
}

void throw_from_empty_weak() {
  weak_ptr<tracked> w;
  shared_ptr<tracked> never(w);
}

void throw_from_unowned_shared_from_this() {
  tally t;
  // No shared_ptr ever adopts this object, so its inner weak reference is still empty and
  // shared_from_this has no group to join.
  esft_tracked on_stack(t);
  on_stack.shared_from_this();
}

// The handler type is fixed by the template argument, so each instance has the same signature and
// fits into a table. The result is true if the exception matches Handler, directly or as a base; a
// different exception and no exception at all both give false.
template <class Handler>
bool caught_as(void (*thrower)()) {
  try {
    thrower();
  } catch (const Handler&) {
    return true;
  } catch (...) {
    return false;
  }
  return false;
}

struct thrower_case {
  const char* name;
  void (*run)();
};
const thrower_case throwers[] = {
    {"expired weak_ptr", &throw_from_expired_weak},
    {"empty weak_ptr", &throw_from_empty_weak},
    {"shared_from_this of an unowned object", &throw_from_unowned_shared_from_this},
};

struct handler_case {
  const char* type;
  bool (*caught)(void (*)());
};
namespace ed = nivor::exception_detail;
const handler_case bad_weak_ptr_handlers[] = {
    {"wrapexcept<bad_weak_ptr>", &caught_as<nivor::wrapexcept<nivor::bad_weak_ptr>>},
    {"clone_impl<error_info_injector<bad_weak_ptr>>",
     &caught_as<ed::clone_impl<ed::error_info_injector<nivor::bad_weak_ptr>>>},
    {"error_info_injector<bad_weak_ptr>", &caught_as<ed::error_info_injector<nivor::bad_weak_ptr>>},
    {"bad_weak_ptr", &caught_as<nivor::bad_weak_ptr>},
    {"std::exception", &caught_as<std::exception>},
    {"nivor::exception", &caught_as<nivor::exception>},
    {"clone_base", &caught_as<ed::clone_base>},
};

TEST(BadWeakPtr, CaughtAsEveryTypeOfTheWrapper) {
  // Three throwers against seven handlers make 21 combinations. Each one throws afresh, and the
  // trace names the pair that failed.
  for (const thrower_case& thrower : throwers) {
    for (const handler_case& handler : bad_weak_ptr_handlers) {
      SCOPED_TRACE(std::string(thrower.name) + " caught as " + handler.type);
      EXPECT_TRUE(handler.caught(thrower.run));
    }
  }
}

TEST(BadWeakPtr, TextAndEmptyLocation) {
  EXPECT_STREQ(nivor::bad_weak_ptr().what(), "tr1::bad_weak_ptr");
  for (const thrower_case& thrower : throwers) {
    SCOPED_TRACE(thrower.name);
    try {
      thrower.run();
      ADD_FAILURE() << "nothing thrown";
    } catch (const nivor::bad_weak_ptr& e) {
      EXPECT_STREQ(e.what(), "tr1::bad_weak_ptr");
      // The handler sees the bad_weak_ptr part; the dynamic_cast searches the whole thrown object
      // for its nivor::exception part. The expected values are those of a location that was not
      // set: null names, line -1 and no attached information.
      const auto* info = dynamic_cast<const nivor::exception*>(&e);
      ASSERT_NE(info, nullptr);
      EXPECT_EQ(info->throw_function(), nullptr);
      EXPECT_EQ(info->throw_file(), nullptr);
      EXPECT_EQ(info->throw_line(), -1);
      EXPECT_EQ(info->info(), nullptr);
    }
  }
}

// ---------------------------------------------------------------------------
// enable_shared_from_this

TEST(EnableSharedFromThis, SharesTheAdoptingGroup) {
  tally t;
  block_probe probe;
  {
    shared_ptr<esft_tracked> owner(new esft_tracked(t), probing_deleter(probe));
    shared_ptr<esft_tracked> self = owner->shared_from_this();
    EXPECT_EQ(self.get(), owner.get());
    EXPECT_EQ(owner.use_count(), 2);
    EXPECT_EQ(block_word(self), block_word(owner));
    // The owners are `owner` and `self`. The weak count holds the reference inside the object and
    // the one that belongs to the group.
    EXPECT_EQ(counts_of(owner), (raw_counts{2, 2})) << "weak_self holds one weak reference";

    const esft_tracked& as_const = *owner;
    shared_ptr<const esft_tracked> const_self = as_const.shared_from_this();
    EXPECT_EQ(owner.use_count(), 3);
    EXPECT_EQ(owner->weak_from_this().lock(), owner);
  }
  EXPECT_EQ(t.destroyed, 1);
  EXPECT_EQ(probe.deletions, 1);
  EXPECT_EQ(probe.live, 0) << "weak_self died with the object and took the block along";
}

TEST(EnableSharedFromThis, WorksWithMakeSharedAndConstAdoption) {
  tally t;
  shared_ptr<esft_tracked> made = nivor::make_shared<esft_tracked>(t);
  EXPECT_EQ(made->shared_from_this(), made);
  EXPECT_EQ(made.use_count(), 1);

  // Adopting through a pointer to const must still record the owner inside the object, otherwise
  // the shared_from_this call that follows would throw.
  shared_ptr<const esft_tracked> adopted_const(new const esft_tracked(t));
  shared_ptr<const esft_tracked> self = adopted_const->shared_from_this();
  EXPECT_EQ(self, adopted_const);
  EXPECT_EQ(adopted_const.use_count(), 2);
}

TEST(EnableSharedFromThis, FirstLiveGroupKeepsTheObject) {
  tally t;
  esft_tracked object(t);
  {
    shared_ptr<esft_tracked> first(&object, no_delete());
    // The object already observes the live group of `first`, so this adoption leaves that
    // reference alone. `self` is therefore equivalent to `first` in the owner order and differs
    // from `second`.
    shared_ptr<esft_tracked> second(&object, no_delete());
    shared_ptr<esft_tracked> self = object.shared_from_this();
    EXPECT_FALSE(self.owner_before(first) || first.owner_before(self));
    EXPECT_TRUE(self.owner_before(second) || second.owner_before(self));
  }
  EXPECT_TRUE(object.weak_from_this().expired());
  // Once that group is gone, the next adoption takes over.
  shared_ptr<esft_tracked> later(&object, no_delete());
  // Joins the group of `later`, which makes the count 2. Both pointers are declared after
  // `object`, so they are gone before it is destroyed.
  shared_ptr<esft_tracked> self = object.shared_from_this();
  EXPECT_FALSE(self.owner_before(later) || later.owner_before(self));
  EXPECT_EQ(later.use_count(), 2);
}

TEST(EnableSharedFromThis, CopiesAreUnownedAndAssignmentKeepsTheOwner) {
  tally t;
  shared_ptr<esft_tracked> owner(new esft_tracked(t));
  // The copy must not observe the group of the original: shared_from_this on it would then hand
  // out a pointer to a different object.
  esft_tracked copy(*owner);
  EXPECT_TRUE(copy.weak_from_this().expired());
  EXPECT_THROW(copy.shared_from_this(), nivor::bad_weak_ptr);
  *owner = copy;
  // The assignment above copied from an object without an owner. Had it copied the inner weak
  // reference as well, this call would throw.
  EXPECT_EQ(owner->shared_from_this(), owner);
}

// ---------------------------------------------------------------------------
// Consistency checks

struct with_member {
  int member = 0;
};

TEST(SharedPtrDeathTest, ArrowOnAnEmptyPointer) {
  shared_ptr<with_member> empty;
  // The statement runs in a child process, which the failed check ends; the test itself goes on
  // with its own `empty` untouched.
  EXPECT_DEATH(static_cast<void>(empty->member), assertion_report("px != 0"));
}

TEST(SharedPtrDeathTest, ResetWithTheStoredPointer) {
  tally t;
  shared_ptr<tracked> p(new tracked(t));
  // Resetting to the pointer already held would create a second group for the same object and
  // delete it twice. The check has to stop this before the new block is made.
  EXPECT_DEATH(p.reset(p.get()), assertion_report("p == 0 || p != px"));
}

TEST(SharedPtrDeathTest, SharedFromThisYieldingAnotherObject) {
  tally t;
  esft_tracked stray(t);
  // Kept alive on purpose: with an expired group shared_from_this would throw bad_weak_ptr and not
  // reach the comparison of addresses.
  shared_ptr<esft_tracked> other(new esft_tracked(t));
  // weak_self made to observe a different object of a live group.
  stray._internal_accept_owner(&other, other.get());
  EXPECT_DEATH(stray.shared_from_this(), assertion_report("p.get() == this"));
}

// ---------------------------------------------------------------------------
// Layout and slot order: shared pointers and blocks cross the library
// boundary, so these are a contract with code built from other copies.

TEST(SharedPtrLayout, PointersAreStoredPointerThenBlock) {
  static_assert(sizeof(shared_ptr<int>) == 2 * sizeof(void*), "px, owner_count");
  static_assert(sizeof(weak_ptr<int>) == 2 * sizeof(void*), "px, owner_count");
  static_assert(sizeof(nivor::detail::shared_count) == sizeof(void*), "block");
  static_assert(sizeof(nivor::detail::weak_count) == sizeof(void*), "block");
  // On a 64-bit platform this is 8 + 2 * 4 = 16 bytes, with no padding and no further member.
  // counts_of relies on the counters following the table pointer directly.
  static_assert(sizeof(nivor::detail::sp_counted_base) == sizeof(void*) + 2 * sizeof(std::int32_t),
                "table, use_counter, weak_counter");
  static_assert(sizeof(enable_shared_from_this<esft_tracked>) == sizeof(weak_ptr<esft_tracked>),
                "weak_self only");
  // A table pointer in this base would add a word to each object that derives from it and would
  // move the weak reference away from the start.
  static_assert(!std::is_polymorphic<enable_shared_from_this<esft_tracked>>::value,
                "no table of its own");

  tally t;
  shared_ptr<tracked> owner(new tracked(t));
  shared_ptr<int> alias(owner, &owner->value);
  weak_ptr<int> w(alias);
  EXPECT_EQ(stored_word(owner), owner.get());
  EXPECT_EQ(stored_word(alias), &owner->value);
  EXPECT_EQ(stored_word(w), &owner->value);
  EXPECT_EQ(block_word(w), block_word(owner));
  EXPECT_EQ(counts_of(owner), (raw_counts{2, 2}));
  alias.reset();
  owner.reset();
  EXPECT_EQ(counts_of(w), (raw_counts{0, 1})) << "the group's own weak reference went with it";
}

// Records which slot ran.
struct slot_probe final : nivor::detail::sp_counted_base {
  // The log is kept by pointer and written even by the destructor, so it must be declared before
  // the block and outlive it.
  explicit slot_probe(std::vector<std::string>& l) : log(&l) {}
  ~slot_probe() override { log->push_back("destructor"); }
  void dispose() noexcept override { log->push_back("dispose"); }
  // Does not free the block, so a test can still read the log and the counters afterwards, and has
  // to delete the block itself.
  void destroy() noexcept override { log->push_back("destroy"); }
  void* get_deleter(const std::type_info&) noexcept override {
    log->push_back("get_deleter");
    return nullptr;
  }
  void* get_local_deleter(const std::type_info&) noexcept override {
    log->push_back("get_local_deleter");
    return nullptr;
  }
  void* get_untyped_deleter() noexcept override {
    log->push_back("get_untyped_deleter");
    return nullptr;
  }
  std::vector<std::string>* log;
};

// Calls slot `index` of the block's table the way the platform's object
// model lays it out: each entry takes the object as its first argument.
#if defined(__clang__)
__attribute__((no_sanitize("function")))
#endif
void call_slot(nivor::detail::sp_counted_base* block, int index) {
  void* const* table;
  // The block begins with the pointer to its table of functions. Copying it out as bytes avoids
  // reading the object through an unrelated pointer type.
  std::memcpy(&table, static_cast<void*>(block), sizeof table);
  // The signature of the cast must match the function in that slot. Slots 4 and 5 also take a
  // type, for which any will do because the probe ignores it; 6 takes the object alone and returns
  // a pointer; 0 to 3 return nothing.
  switch (index) {
    case 4:
    case 5:
      reinterpret_cast<void* (*)(void*, const std::type_info&)>(table[index])(block, typeid(int));
      break;
    case 6:
      reinterpret_cast<void* (*)(void*)>(table[index])(block);
      break;
    default:
      reinterpret_cast<void (*)(void*)>(table[index])(block);
  }
}

TEST(SharedPtrLayout, BlockSlotOrder) {
  const struct {
    int slot;
    std::vector<std::string> expected;
  } slots[] = {
      {0, {"destructor"}},  // complete form: storage stays
      {1, {"destructor"}},  // deleting form: storage freed (the sanitizer build checks)
      {2, {"dispose"}},
      {3, {"destroy"}},
      {4, {"get_deleter"}},
      {5, {"get_local_deleter"}},
      {6, {"get_untyped_deleter"}},
  };
  for (const auto& row : slots) {
    SCOPED_TRACE("slot " + std::to_string(row.slot));
    std::vector<std::string> log;
    auto* block = new slot_probe(log);
    call_slot(block, row.slot);
    // Compared before the cleanup below, since deleting the block adds another "destructor" to the
    // log.
    EXPECT_EQ(log, row.expected);
    // The cleanup depends on what the slot did. After slot 0 the object is destroyed but its
    // storage remains, so only the storage is freed; after slot 1 nothing is left; from slot 2 on
    // the object is still whole and gets a normal delete.
    if (row.slot == 0) ::operator delete(static_cast<void*>(block));
    if (row.slot > 1) delete block;
  }
}

TEST(SharedPtrLayout, ReleaseAndWeakReleaseReachDisposeAndDestroy) {
  std::vector<std::string> log;
  auto* block = new slot_probe(log);
  // A new block starts with one owner and the group's weak reference, so this makes {1, 2}.
  // Releasing the owner runs dispose and gives up the group's reference, leaving {0, 1};
  // weak_release then reaches 0 and runs destroy.
  block->weak_add_ref();  // an observer
  block->release();       // the last owner
  EXPECT_EQ(log, (std::vector<std::string>{"dispose"}));
  EXPECT_EQ(block->use_count(), 0);
  // With the use count at 0 the attempt must fail without changing it, which the next line
  // confirms. This is the step that lets a weak_ptr of a dead object give an empty pointer.
  EXPECT_FALSE(block->add_ref_lock()) << "a dead group is never revived";
  EXPECT_EQ(block->use_count(), 0);
  block->weak_release();
  EXPECT_EQ(log, (std::vector<std::string>{"dispose", "destroy"}));
  delete block;  // the probe's destroy only records
}

}  // namespace
