/*
 * Logs the buffers that a camera consumer gets and turns the log into figures, pictures and a
 * timeline strip. For each buffer, `record` appends an arrival and may keep a picture or a
 * thumbnail; `summarize` later walks the arrivals once, and `jsonMembers` prints the result. One
 * mutex guards the log and the pictures, while the two counters are atomics outside it. Arrival
 * times come from the uptime clock, so the session's start must be given on that clock too.
 */
#include "FrameRecorder.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "JsonText.h"
#include "PngFile.h"
#include "VelmCamera.h"

namespace {

constexpr int kThumbnailWidth = 240;
constexpr int kThumbnailHeight = 135;
constexpr int kLabelHeight = 30;
constexpr int kThumbnailsPerRow = 10;
constexpr double kNsPerMs = 1e6;

// A small copy of the picture, so that the session need not keep full frames.
std::vector<std::uint32_t> shrink(CVPixelBufferRef buffer) {
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(kThumbnailWidth * kThumbnailHeight));
  CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
  // On a little-endian machine cairo's ARGB32 has the byte order of 32BGRA, so the picture's
  // memory is wrapped without conversion. The surface only borrows that memory, so it has to be
  // destroyed before the buffer is unlocked.
  cairo_surface_t* source = cairo_image_surface_create_for_data(
      static_cast<unsigned char*>(CVPixelBufferGetBaseAddress(buffer)), CAIRO_FORMAT_ARGB32,
      static_cast<int>(CVPixelBufferGetWidth(buffer)),
      static_cast<int>(CVPixelBufferGetHeight(buffer)),
      static_cast<int>(CVPixelBufferGetBytesPerRow(buffer)));
  cairo_surface_t* target = cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char*>(pixels.data()), CAIRO_FORMAT_ARGB32, kThumbnailWidth,
      kThumbnailHeight, kThumbnailWidth * 4);
  cairo_t* cairo = cairo_create(target);
  // Each axis has its own factor, so the picture fills the whole thumbnail. A 1280x720 picture
  // shrinks by 5.33 both ways and keeps its shape; a picture that is not 16:9 would be stretched.
  cairo_scale(
      cairo,
      static_cast<double>(kThumbnailWidth) / static_cast<double>(CVPixelBufferGetWidth(buffer)),
      static_cast<double>(kThumbnailHeight) / static_cast<double>(CVPixelBufferGetHeight(buffer)));
  cairo_set_source_surface(cairo, source, 0, 0);
  // Bilinear keeps this to about a millisecond: it runs on the consumer's queue, where a
  // slow step would delay the frames behind it and show up as relay latency.
  cairo_pattern_set_filter(cairo_get_source(cairo), CAIRO_FILTER_BILINEAR);
  cairo_paint(cairo);
  cairo_destroy(cairo);
  cairo_surface_destroy(target);
  cairo_surface_destroy(source);
  CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
  return pixels;
}

// Nearest-rank percentile: the result is one of the values, not a blend of two. For five values
// and 0.50 the rank is ceil(2.5) = 3, the third smallest; for ten values and 0.99 it is ceil(9.9)
// = 10, the largest. The clamp keeps the index valid when the fraction is 0 or above 1. `values`
// is taken by copy because it gets sorted.
std::optional<double> percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

}  // namespace

FrameRecorder::FrameRecorder(std::uint64_t sessionStartNs, std::uint64_t sessionDurationNs,
                             std::size_t thumbnailSlots)
    : sessionStartNs_(sessionStartNs),
      sessionDurationNs_(sessionDurationNs),
      thumbnails_(thumbnailSlots) {}

std::optional<std::uint64_t> FrameRecorder::record(const Ref<CMSampleBuffer>& buffer,
                                                   std::uint64_t hostTimeNs) {
  // Read before the lock is taken, so that neither waiting for the lock nor shrinking a picture
  // adds to this frame's latency.
  std::uint64_t now = clock_gettime_nsec_np(CLOCK_UPTIME_RAW);
  std::optional<std::int64_t> frameIndex = frameIndexOf(buffer.get());
  std::uint64_t latencyNs = 0;
  // Both times must be on the uptime clock, which HostFeed uses for its stamp. Without the
  // attachment the latency stays 0.
  if (auto* enqueuedAt = dynamic_cast<NSNumber*>(CMGetAttachment(buffer.get(), kEnqueuedAtKey))) {
    latencyNs = now - enqueuedAt->unsignedLongLongValue();
  }
  CVPixelBufferRef picture = CMSampleBufferGetImageBuffer(buffer.get());
  // Maps the time since the start to a thumbnail slot, multiplying before the integer division so
  // that the fraction isn't lost. With 20 slots and a 10 s session, an arrival at 3.2 s gives 20 *
  // 3.2 / 10 = 6.4, slot 6. An arrival after the session's end gives 20 or more, which the bounds
  // check below turns away. The max avoids a division by zero.
  std::size_t slot =
      thumbnails_.size() * (now - sessionStartNs_) / std::max<std::uint64_t>(sessionDurationNs_, 1);

  std::lock_guard guard(lock_);
  CMTime duration = CMSampleBufferGetDuration(buffer.get());
  // A buffer without a usable duration is judged by the camera's placeholder duration. At 33.3 ms
  // a frame, silence becomes a gap above 66.7 ms.
  const std::uint64_t durationNs =
      CMTIME_IS_VALID(duration) && duration.value > 0
          ? static_cast<std::uint64_t>(CMTimeGetSeconds(duration) * 1e9)
          : static_cast<std::uint64_t>(CMTimeGetSeconds(VelmCamera::placeholderFrameDuration) *
                                       1e9);
  std::optional<std::uint64_t> silenceNs;
  // The first buffer has nothing before it, so it is not a gap; `summarize` reports that wait as
  // `firstFrameMs`.
  if (!arrivals_.empty() && now - arrivals_.back().receivedNs > 2 * durationNs) {
    silenceNs = now - arrivals_.back().receivedNs;
  }
  arrivals_.push_back({frameIndex, hostTimeNs, now, latencyNs, silenceNs.has_value()});
  // The latest relayed picture replaces the one before, whereas the first placeholder picture
  // stays. At most two full frames are therefore retained here, whatever the session's length.
  if (frameIndex) {
    relayedPicture_ = Ref<CVPixelBuffer>::retain(picture);
  } else if (!placeholderPicture_) {
    placeholderPicture_ = Ref<CVPixelBuffer>::retain(picture);
  }
  // Just the first picture in a slot is shrunk, so the cost falls on at most one frame per slot.
  if (slot < thumbnails_.size() && !thumbnails_[slot] && picture) {
    thumbnails_[slot] = Thumbnail{shrink(picture), frameIndex.has_value(), frameIndex.value_or(-1),
                                  static_cast<double>(now - sessionStartNs_) / 1e9};
  }
  received_.fetch_add(1);
  if (frameIndex) relayed_.fetch_add(1);
  return silenceNs;
}

// Walks the arrivals in order, carrying the last relayed frame along, then works out the rate and
// the percentiles. Figures with no data behind them stay absent rather than becoming 0.
FrameRecorder::Summary FrameRecorder::summarize() const {
  std::lock_guard guard(lock_);
  Summary summary;
  summary.framesReceived = arrivals_.size();
  std::vector<double> latenciesUs;
  std::vector<double> deliveriesUs;
  std::optional<std::uint64_t> lastRelayedHostTime;
  std::optional<std::int64_t> lastFrameIndex;
  for (const Arrival& arrival : arrivals_) {
    if (arrival.afterGap) ++summary.gaps;
    // An arrival stamped earlier than its host time is left out, because the unsigned difference
    // would wrap to a huge number.
    if (arrival.receivedNs >= arrival.hostTimeNs) {
      deliveriesUs.push_back(static_cast<double>(arrival.receivedNs - arrival.hostTimeNs) / 1e3);
    }
    if (arrival.frameIndex) {
      ++summary.framesRelayed;
      latenciesUs.push_back(static_cast<double>(arrival.latencyNs) / 1e3);
      // Frame 10 straight after frame 7 adds 10 - 7 - 1 = 2 missing frames. An index that repeats
      // or goes back adds nothing.
      if (lastFrameIndex && *arrival.frameIndex > *lastFrameIndex + 1) {
        summary.relayedFramesMissing +=
            static_cast<std::uint64_t>(*arrival.frameIndex - *lastFrameIndex - 1);
      }
      lastFrameIndex = arrival.frameIndex;
      lastRelayedHostTime = arrival.hostTimeNs;
      // A relayed frame ends any run of placeholders, so both fields start over. In the end they
      // describe only the placeholders that follow the last relayed frame.
      summary.placeholderResumedAfterMs.reset();
      summary.placeholderAfterRelay = 0;
      continue;
    }
    ++summary.framesPlaceholder;
    if (!lastRelayedHostTime) {
      ++summary.placeholderBeforeRelay;
    } else if (summary.placeholderAfterRelay++ == 0) {
      summary.placeholderResumedAfterMs =
          static_cast<double>(arrival.hostTimeNs - *lastRelayedHostTime) / kNsPerMs;
    }
  }
  if (!arrivals_.empty()) {
    summary.firstFrameMs =
        static_cast<double>(arrivals_.front().receivedNs - sessionStartNs_) / kNsPerMs;
  }
  // N arrivals span N - 1 intervals: 31 arrivals over one second make 30 frames a second. With one
  // arrival, or no time between first and last, the rate stays absent.
  if (arrivals_.size() > 1) {
    const double spanSeconds =
        static_cast<double>(arrivals_.back().receivedNs - arrivals_.front().receivedNs) / 1e9;
    if (spanSeconds > 0)
      summary.framesPerSecond = static_cast<double>(arrivals_.size() - 1) / spanSeconds;
  }
  summary.latencyUsP50 = percentile(latenciesUs, 0.50);
  summary.latencyUsP99 = percentile(latenciesUs, 0.99);
  summary.deliveryUsP50 = percentile(deliveriesUs, 0.50);
  summary.deliveryUsP99 = percentile(deliveriesUs, 0.99);
  return summary;
}

// Every line ends in a comma, the last one too, so the caller has to put another member after this
// text for the JSON to be valid.
std::string FrameRecorder::jsonMembers(const Summary& summary, const char* indent) {
  std::string json;
  auto member = [&](const char* key, const std::string& value) {
    json += std::string(indent) + "\"" + key + "\": " + value + ",\n";
  };
  member("frames_received", std::to_string(summary.framesReceived));
  member("frames_relayed", std::to_string(summary.framesRelayed));
  member("frames_placeholder", std::to_string(summary.framesPlaceholder));
  member("frames_placeholder_before_relay", std::to_string(summary.placeholderBeforeRelay));
  member("frames_placeholder_after_relay", std::to_string(summary.placeholderAfterRelay));
  member("frames_per_second_first_to_last", jsonNumber(summary.framesPerSecond));
  member("gaps", std::to_string(summary.gaps));
  member("relayed_frames_missing", std::to_string(summary.relayedFramesMissing));
  member("first_frame_ms", jsonNumber(summary.firstFrameMs));
  member("placeholder_resumed_after_ms", jsonNumber(summary.placeholderResumedAfterMs));
  member("latency_us_p50", jsonNumber(summary.latencyUsP50));
  member("latency_us_p99", jsonNumber(summary.latencyUsP99));
  member("delivery_us_p50", jsonNumber(summary.deliveryUsP50));
  member("delivery_us_p99", jsonNumber(summary.deliveryUsP99));
  return json;
}

// The lock is held while the file is written, so a `record` call at that moment waits for it. The
// same goes for the two writers below.
bool FrameRecorder::writePlaceholder(const std::string& path, std::string& reason) const {
  std::lock_guard guard(lock_);
  if (!placeholderPicture_) {
    reason = "no placeholder frame arrived";
    return false;
  }
  return writePng(placeholderPicture_.get(), path, reason);
}

bool FrameRecorder::writeRelayed(const std::string& path, std::string& reason) const {
  std::lock_guard guard(lock_);
  if (!relayedPicture_) {
    reason = "no relayed frame arrived";
    return false;
  }
  return writePng(relayedPicture_.get(), path, reason);
}

bool FrameRecorder::writeTimeline(const std::string& path, std::string& reason) const {
  std::lock_guard guard(lock_);
  const int slots = static_cast<int>(thumbnails_.size());
  // Rounds up, so that a part-filled row still gets its space: 24 slots need (24 + 9) / 10 = 3
  // rows.
  const int rows = (slots + kThumbnailsPerRow - 1) / kThumbnailsPerRow;
  const int cellHeight = kThumbnailHeight + kLabelHeight;
  cairo_surface_t* strip = cairo_image_surface_create(
      CAIRO_FORMAT_ARGB32, kThumbnailsPerRow * kThumbnailWidth, rows * cellHeight);
  cairo_t* cairo = cairo_create(strip);
  cairo_set_source_rgb(cairo, 0.1, 0.1, 0.12);
  cairo_paint(cairo);
  cairo_select_font_face(cairo, "Helvetica", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cairo, 15);
  for (int slot = 0; slot < slots; ++slot) {
    // Slots run left to right, then down. Slot 13 is column 3 of row 1, at x = 3 * 240 = 720 and y
    // = 1 * 165 = 165.
    const double x = (slot % kThumbnailsPerRow) * kThumbnailWidth;
    const double y = (slot / kThumbnailsPerRow) * cellHeight;
    const std::optional<Thumbnail>& thumbnail = thumbnails_[static_cast<std::size_t>(slot)];
    if (!thumbnail) {
      char label[64];
      // An empty slot has no arrival time, so its label gives the slot's start: slot 5 of 20 in a
      // 10 s session reads 2.50 s.
      std::snprintf(label, sizeof label, "%.2f s  no frames",
                    static_cast<double>(sessionDurationNs_) / 1e9 * slot / slots);
      cairo_set_source_rgb(cairo, 0.55, 0.55, 0.6);
      cairo_move_to(cairo, x + 8, y + kThumbnailHeight + 20);
      cairo_show_text(cairo, label);
      continue;
    }
    // Cairo asks for a writable pointer, hence the const_cast, but this surface is only painted
    // from. It borrows the thumbnail's pixels, which the lock keeps in place.
    cairo_surface_t* picture = cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(thumbnail->pixels.data())),
        CAIRO_FORMAT_ARGB32, kThumbnailWidth, kThumbnailHeight, kThumbnailWidth * 4);
    cairo_set_source_surface(cairo, picture, x, y);
    cairo_paint(cairo);
    cairo_surface_destroy(picture);
    // Green under relayed frames, blue under placeholder frames.
    if (thumbnail->relayed) {
      cairo_set_source_rgb(cairo, 0.12, 0.55, 0.25);
    } else {
      cairo_set_source_rgb(cairo, 0.2, 0.3, 0.6);
    }
    // Two pixels short each way, so that the dark background separates neighbouring cells.
    cairo_rectangle(cairo, x, y + kThumbnailHeight, kThumbnailWidth - 2, kLabelHeight - 2);
    cairo_fill(cairo);
    char label[64];
    if (thumbnail->relayed) {
      std::snprintf(label, sizeof label, "%.2f s  relayed #%lld", thumbnail->atSeconds,
                    static_cast<long long>(thumbnail->frameIndex));
    } else {
      std::snprintf(label, sizeof label, "%.2f s  placeholder", thumbnail->atSeconds);
    }
    cairo_set_source_rgb(cairo, 1, 1, 1);
    cairo_move_to(cairo, x + 8, y + kThumbnailHeight + 20);
    cairo_show_text(cairo, label);
  }
  cairo_destroy(cairo);
  bool written = writePng(strip, path, reason);
  cairo_surface_destroy(strip);
  return written;
}
