#pragma once
// The clipboard: text both ways (clip.set, clip.get) and files (clip.file.*) through ClipFile.
#include "base/weak_handle.h"
#include "desktop/clip_file.h"
#include "server/handlers/message_handler.h"

class PhoneChannel;
namespace platform {
class Clipboard;
}

class ClipboardHandler : public MessageHandler {
 public:
  static constexpr qsizetype kMaxClipboardBytes = 65536;

  ClipboardHandler(PhoneChannel& phone, platform::Clipboard& clipboard);
  static constexpr Kind kKinds[] = {Kind::clipSet,       Kind::clipGet,      Kind::clipFilePush,
                                    Kind::clipFileChunk, Kind::clipFileDone, Kind::clipFilePull};
  std::span<const Kind> kinds() const override { return kKinds; }
  void handle(const InputEvent& ev) override;
  // Pulls still being sent stop: their phone is gone.
  void reset() override;
  const ClipFile& clipFile() const { return clipFile_; }

 private:
  void onClipSet(const InputEvent::ClipSet& m);
  void onClipGet(const InputEvent::ClipGet& m);
  void onClipFile(const InputEvent& ev);

  PhoneChannel& phone_;
  platform::Clipboard& clipboard_;
  ClipFile clipFile_;
  base::WeakAnchor<ClipboardHandler> anchor_{this};
};
