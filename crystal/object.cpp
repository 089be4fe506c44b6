/*
 * A list of raw Object pointers that each carry one reference count. Add, Insert and AppendAll
 * increment it, and RemoveAt and ReleaseAll drop it, deleting the object once its count falls from
 * 1 or less.
 */
#include "crystal/object.h"

#include "crystal/linalg.h"

void ObjList::Add(Object* o) {
  AddReference(o);
  items_.push_back(o);
}

void ObjList::AppendAll(const ObjList& other) {
  // Copy first: appending a list to itself must not read a moving buffer.
  const std::vector<Object*> add(other.items_);
  items_.insert(items_.end(), add.begin(), add.end());
  for (Object* o : add) AddReference(o);
}

void ObjList::ReleaseAll() {
  std::vector<Object*> old;
  // The list is emptied before any release, so it never holds a pointer that a release has
  // deleted.
  old.swap(items_);
  for (Object* o : old) ReleaseReference(o);
}

void ObjList::RemoveDuplicateMatrices() {
  // Scanning from the end means RemoveAt(i) shifts only elements already checked.
  for (int i = Size() - 1; i >= 1; --i) {
    const MatrixD* mi = static_cast<const MatrixD*>(items_[static_cast<std::size_t>(i)]);
    for (int j = 0; j < i; ++j) {
      if (mi->Equals(*static_cast<const MatrixD*>(items_[static_cast<std::size_t>(j)]))) {
        RemoveAt(i);
        break;
      }
    }
  }
}

void ObjList::RemoveAt(int i) {
  Object* o = items_[static_cast<std::size_t>(i)];
  items_.erase(items_.begin() + i);
  ReleaseReference(o);
}

void ObjList::Insert(int i, Object* o) {
  AddReference(o);
  items_.insert(items_.begin() + i, o);
}
