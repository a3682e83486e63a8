#pragma once
// Test helpers for news-wire stores: making a store file, and reading one
// back with a full check of its rings.
#include <cstdint>
#include <string>
#include <vector>

#include "trialbench/newswire/FeedcrateStream.h"
#include "trialbench/newswire/WireFile.h"

namespace tw::testing {

// Creates a store at path; fails the test when that does not work.
void MakeStoreFile(const std::string& path, int32_t entries, int32_t averageSize);

struct TStoredItem {
  int32_t Id = 0;
  TWireIndexEntry Index;
  TWireInfoEntry Info;
  TWireAttachmentEntry Attachment;
  std::string Body, WordList;
};

// The items of the store at path, oldest first. Every slot, ring position,
// end index and count is checked against the layout; *problem (empty when
// all is well) says what does not hold.
std::vector<TStoredItem> ReadStore(const std::string& path, std::string* problem, TWireFileHeader* header = nullptr);

}  // namespace tw::testing
