#pragma once
// Reads HTML (Windows-1252 bytes) as a series of text pieces and tags, with
// the character entities decoded, and classifies a tag with its parameters.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/DataStream.h"
#include "trialbench/newswire/HtmlTags.h"
#include "trialbench/newswire/StreamTokenizer.h"

namespace tw {

struct THtmlTagInfo {
  THtmlTagId TagType = hti_Unknown;
  THtmlParamSet Params = 0;
  bool IsLineAttribute = false;
  uint8_t Size = 0;
  int32_t SizeDelta = 0;
  uint8_t Color = 0;  // palette indexes
  uint8_t BgColor = 0;
  THtmlTagAlign Align = hta_Unknown;
  uint8_t LinkColor = 0;
  std::string Href;
  std::string Name;
  THtmlListStyle OlStyle = fls_Bullet;
  uint16_t OlStart = 0;
};

class THtmlToknenizer {
 public:
  // The stream is borrowed; it may be null (no data).
  explicit THtmlToknenizer(TDataStream* stream);

  void ResetTokenizer();
  // One text piece (isTag false) or one whole tag without its angle
  // brackets (isTag true); false at the end of the data. A tag or entity
  // still open at the end is dropped.
  bool GetNextHtmlElement(std::string& element, bool& isTag);
  // The data has ended (true without a stream).
  bool ConnectionClosed() const { return !fStreamTokenizer || fStreamTokenizer->ConnectionClosed(); }

 private:
  TDataStream* fStream;
  std::unique_ptr<TStreamTokenizer> fStreamTokenizer;
  std::string ElementTagBuffer;
  std::string ElementSubBuffer;  // the entity being collected
  bool ElementInTag = false;
  bool ElementInSub = false;
  bool ElementInComment = false;
  uint16_t DashCount = 0;
};

// Classifies a tag's text (as GetNextHtmlElement gives it): TagType,
// IsLineAttribute and the parameters it allows and that carry a valid value.
// Fields no parameter sets keep their previous values.
void ParseHtmlTag(std::string_view data, THtmlTagInfo& tagInfo);

}  // namespace tw
