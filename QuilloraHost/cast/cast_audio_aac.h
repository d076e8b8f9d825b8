#pragma once
// The AAC encoder of the fallback cast; nothing runs until casts exist in this build.
class CastAudioAAC {
 public:
  void stop() {}
};
