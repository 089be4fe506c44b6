// Reference-counted object root and the list that holds references.
#pragma once

#include <cstdint>
#include <vector>

class Object {
 public:
  Object() = default;
  // A copy is a new object: it is held by no list yet.
  Object(const Object&) : refCount(0) {}
  Object& operator=(const Object&) { return *this; }
  virtual ~Object() = default;

  int32_t refCount = 0;
};

inline void AddReference(Object* o) { ++o->refCount; }

// Drops one reference; deletes the object when it was held once or not at all.
inline void ReleaseReference(Object* o) {
  const int32_t old = o->refCount;
  o->refCount = old - 1;
  if (old <= 1) delete o;
}

class CloneableObj : public Object {
 public:
  virtual CloneableObj* Clone() const = 0;
};

// A growable list of objects allocated with new; each element holds one
// reference, released when the element leaves the list or the list dies.
class ObjList {
 public:
  ObjList() = default;
  ~ObjList() { ReleaseAll(); }
  ObjList(const ObjList&) = delete;
  ObjList& operator=(const ObjList&) = delete;
  ObjList(ObjList&& other) noexcept : items_(std::move(other.items_)) { other.items_.clear(); }
  ObjList& operator=(ObjList&& other) noexcept {
    if (this != &other) {
      ReleaseAll();
      items_ = std::move(other.items_);
      other.items_.clear();
    }
    return *this;
  }

  void Add(Object* o);
  void AppendAll(const ObjList& other);
  void ReleaseAll();
  // For lists of MatrixD: drops later duplicates (within 2^-23), keeping the
  // first of each set of equal matrices and the order of the survivors.
  void RemoveDuplicateMatrices();
  // Releases the element at i and closes the gap.
  void RemoveAt(int i);
  // Inserts o at position i (taking a reference).
  void Insert(int i, Object* o);

  int Size() const { return static_cast<int>(items_.size()); }
  bool Empty() const { return items_.empty(); }
  Object* operator[](int i) const { return items_[static_cast<std::size_t>(i)]; }
  template <class T>
  T* Get(int i) const { return static_cast<T*>(items_[static_cast<std::size_t>(i)]); }

  // Direct access for reordering (a permutation keeps every reference as it is).
  std::vector<Object*>& Items() { return items_; }
  const std::vector<Object*>& Items() const { return items_; }

 private:
  std::vector<Object*> items_;
};
