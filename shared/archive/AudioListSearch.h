#pragma once
// A compact set of marks over a range of ids with a cursor that walks the
// marked ids up and down (used to find the lowest free slot of a database).
#include <cstdint>
#include <vector>

namespace tw {

// The id or rank answered when none is marked, and the cursor before a first find.
constexpr int32_t kAlSearchNone = -1;

class TAudioListSearchFlags {
 public:
  explicit TAudioListSearchFlags(int32_t flagCount);
  virtual ~TAudioListSearchFlags() = default;

  void SetFlag(int32_t index, bool state);
  bool GetFlag(int32_t index) const;
  void SetAll();
  void ClearAll();

  int32_t Size() const { return fSize; }
  int32_t Count() const { return fSetFlagCount; }
  const std::vector<uint8_t>& Buffer() const { return fBuffer; }

 protected:
  std::vector<uint8_t> fBuffer;  // fSize div 8 + 1 bytes; flag i = bit (i mod 8) of byte (i div 8)
  int32_t fSize;
  int32_t fSetFlagCount = 0;
};

class TAudioListSearchIds : public TAudioListSearchFlags {
 public:
  TAudioListSearchIds(int32_t firstId, int32_t lastId);

  bool GetIdState(int32_t idNum) const;
  void SetIdState(int32_t idNum, bool newState);

  // Each answers whether an id was found and sets the out-parameter to it,
  // or to kAlSearchNone when none was.
  bool FindFirst(int32_t& firstId);
  bool FindLast(int32_t& lastId);
  bool FindNext(int32_t& nextId);
  bool FindPrior(int32_t& priorId);
  // The index-th marked id (from 0); does not move the cursor.
  bool FindIndex(int32_t index, int32_t& indexId) const;
  // Rank of a marked id among the marked ids, kAlSearchNone when it is not marked.
  int32_t IndexOfId(int32_t idNum) const;

 private:
  int32_t fFirstId;
  int32_t fLastFindPos = kAlSearchNone;
};

}  // namespace tw
