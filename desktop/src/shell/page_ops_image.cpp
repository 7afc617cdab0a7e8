// Images for pages: made from RGBA bytes, PNG or ICO bytes, or a PNG or ICO file, and read back
// as a Uint8Array.
#include "shell/image.hpp"
#include "shell/page_objects.hpp"
#include "shell/page_ops_parts.hpp"

namespace shell {
namespace {

using nlohmann::json;

// An absent argument reads as null, so callers test only the type and a missing value gets the
// same refusal as one of the wrong type.
json member(const PageCall& call, const char* name) {
  auto found = call.args.find(name);
  return found == call.args.end() ? json() : *found;
}

// The page's budget for the pixels of an image being made: taken before a decoder allocates
// them where it can, so a page past its budget costs no decoding.
struct Budget {
  // Empty until a reservation succeeds. reply_stored reads an empty one as pixels that still have
  // to be counted.
  PagePixels pixels;
  std::optional<Error> refused;  // the budget's own line, without a decoder's context
};

// The returned function holds references to call and budget, so both must outlive the decoder that
// runs it. The handlers below keep them as locals around a single decoding call.
PixelAdmission admit_into(const PageCall& call, Budget& budget) {
  return [&call, &budget](std::uint64_t bytes) -> Result<void> {
    auto pixels = reserve_page_pixels(call, static_cast<std::size_t>(bytes));
    if (!pixels) {
      budget.refused = pixels.error();
      return pixels.error();
    }
    budget.pixels = std::move(*pixels);
    return {};
  };
}

// The common end of the three operations that make an image. Both reservations are locals until
// the PageImage takes them, so an early return gives back whatever was taken.
void reply_stored(const PageCall& call, const Reply& reply, Result<RgbaImage> image, Budget budget = {}) {
  if (budget.refused) return reply(*budget.refused);
  // rfind from position 0 matches only at the start: a message that already begins with the
  // operation's name goes out as it is.
  if (!image) return reply(image.error().message.rfind(call.operation, 0) == 0 ? image.error()
                                                                                : image.error().context(call.operation));
  // core.image.new arrives here without a reservation, since no decoder ran for it. A 100 x 50
  // image counts 100 * 50 * 4 = 20000 bytes.
  if (!budget.pixels) {
    auto pixels = reserve_page_pixels(call, image->rgba.size());
    if (!pixels) return reply(pixels.error());
    budget.pixels = std::move(*pixels);
  }
  auto quota = reserve_page_object(call);
  if (!quota) return reply(quota.error());
  auto stored = std::make_shared<PageImage>(PageImage{std::move(*image), std::move(*quota), std::move(budget.pixels)});
  reply(json(add_page_object(call, std::move(stored))));
}

}  // namespace

void register_image_operations(App& app) {
  register_operation(app, "core.image.new", [](PageCall call, Reply reply) {
    auto rgba = bytes_argument(call, member(call, "rgba"), "rgba");
    if (!rgba) return reply(rgba.error());
    const json width = member(call, "width");
    const json height = member(call, "height");
    // Refuses negative, fractional and missing sizes before the conversion below, so -1 cannot
    // turn into a huge width. Zero passes here and is left to image_from_rgba.
    if (!width.is_number_unsigned() || !height.is_number_unsigned()) {
      return reply(fail("core.image.new: the width and height must be whole numbers"));
    }
    reply_stored(call, reply, image_from_rgba(std::move(*rgba), width.get<std::uint64_t>(), height.get<std::uint64_t>()));
  });
  register_operation(app, "core.image.from_bytes", [](PageCall call, Reply reply) {
    auto bytes = bytes_argument(call, member(call, "bytes"), "bytes");
    if (!bytes) return reply(bytes.error());
    Budget budget;
    // The decoder fills budget through the admission function, so budget may be moved on only
    // after this call.
    auto image = decode_image(*bytes, admit_into(call, budget));
    reply_stored(call, reply, std::move(image), std::move(budget));
  });
  register_operation(app, "core.image.from_path", [](PageCall call, Reply reply) {
    const json path = member(call, "path");
    if (!path.is_string()) return reply(fail("core.image.from_path: `path` must be a string"));
    Budget budget;
    auto image = load_image_file(path.get<std::string>(), admit_into(call, budget));
    reply_stored(call, reply, std::move(image), std::move(budget));
  });
  register_operation(app, "core.image.rgba", [](PageCall call, Reply reply) {
    auto image = get_page_object<PageImage>(call, "rid");
    if (!image) return reply(image.error());
    reply(page_bytes((*image)->image.rgba));
  });
  register_operation(app, "core.image.size", [](PageCall call, Reply reply) {
    auto image = get_page_object<PageImage>(call, "rid");
    if (!image) return reply(image.error());
    reply(json{{"width", (*image)->image.width}, {"height", (*image)->image.height}});
  });
}

}  // namespace shell
