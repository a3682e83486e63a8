#pragma once
// Turns a request to play something into a running playback and remembers
// what is playing: audio the logger sends for a URL (archived or live MP3:
// HTTP body -> whole MPEG frames -> MP3 decoder -> playback module) or a
// local audio file (WAVE, MP3, FLAC). The main window reads the kind, the
// URL or file name and the requesting window to decide what its controls
// and timer show; the file browser plays and repositions local files.
//
//   TPlayObjectsById play(requests, playback);
//   DayTime start = selectionStart;
//   if (play.PlayServerUrl(&form, requests.BuildPlayRequest(ch, from, to), "Studio A", start)) ...
//   // start is now the reply's Last-Modified time: that of the first sample
//
// Server errors (connection, a code but 200, no frames in time) give false
// with the reason in LastError; a reply without MPEG frames raises
// EMpegDeblockError "Unable to decode the mpeg audio!" (the connection is
// freed first). The request and the chain's first reads end within the
// request module's time-out as a whole. A chain the playback module does not
// take is freed and the play fails. Once handed over, the chain belongs to
// the playback module and is read on its player thread.
//
// Threads: the user-interface thread only.
#include <string>
#include <vector>

#include "platform/time/Clock.h"

namespace tw {

class TAudioPlaybackModule;
class TSentrovaRequestMod;

enum TPlayObjectKind : int { pok_None = 0, pok_LocalFile = 1, pok_ServerAudio = 2 };

class TPlayObjectsById {
 public:
  TPlayObjectsById(TSentrovaRequestMod& Requests, TAudioPlaybackModule& Playback);
  TPlayObjectsById(const TPlayObjectsById&) = delete;
  TPlayObjectsById& operator=(const TPlayObjectsById&) = delete;

  // GETs the URL with the request module's account and time-outs and plays
  // its body. ClipStart gets the reply's "Last-Modified" date (UTC) when it
  // has one that reads; otherwise it keeps its value.
  bool PlayServerUrl(const void* RequestForm, const std::string& Url, const std::string& Caption, DayTime& ClipStart);
  // Plays a local file from a fraction (0 .. 1, more counts as 1) of its
  // length; false for an empty name or a file the decoder cannot open.
  bool PlayLocalFile(const void* RequestForm, const std::string& aMediaUri, double Fraction);
  // Stops the player; the kind becomes 0.
  void StopPlayObject();
  // A local file started here is still playing.
  bool IsPlayingLocalFile() const;
  // Plays the local file again from Fraction; false when no local file plays.
  bool RepositionLocalFile(double Fraction);

  // Why the last PlayServerUrl gave false; empty after a success.
  const std::string& LastError() const { return fLastError; }

  const std::string& GetPlayObjectUri() const { return fPlayObjectUri; }
  int GetPlayObjectKind() const { return fPlayObjectKind; }
  const void* PlayObjectRequestForm() const { return fRequestForm; }

  // The date of the first "Last-Modified" line of the headers (name without
  // case), when the line splits at ": " into exactly two parts and its date
  // reads; false otherwise.
  static bool LastModifiedOf(const std::vector<std::string>& ResponceHeaders, DayTime& Value);

 private:
  TSentrovaRequestMod& fRequests;
  TAudioPlaybackModule& fPlayback;
  int fPlayObjectKind = pok_None;
  const void* fRequestForm = nullptr;
  std::string fPlayObjectUri;
  std::string fLastError;
};

}  // namespace tw
