#include "window/text_pictures.h"

#include <algorithm>
#include <vector>

namespace {

struct Picture {
    uint64_t owner;
    QString text;
    QImage image;  // at its own device pixel ratio
};

// A walking bit shows 24 distinct words per channel, a faulty cable a few more, the role labels
// two texts each. Past this many the cache starts again rather than grow without bound.
constexpr size_t kMaxPictures = 256;

// Plain memory: safe to outlive the application object.
std::vector<Picture>& Pictures() {
    static std::vector<Picture> pictures;
    return pictures;
}

uint64_t NextOwner() {
    static uint64_t next = 0;
    return ++next;
}

}  // namespace

TextPictures::TextPictures() : owner_(NextOwner()) {}

TextPictures::~TextPictures() {
    forget();
}

void TextPictures::forget() {
    std::vector<Picture>& pictures = Pictures();
    pictures.erase(std::remove_if(pictures.begin(), pictures.end(),
                                  [this](const Picture& p) { return p.owner == owner_; }),
                   pictures.end());
}

const QImage* TextPictures::find(const QString& text, qreal ratio) const {
    for (const Picture& picture : Pictures()) {
        if (picture.owner == owner_ && picture.image.devicePixelRatio() == ratio &&
            picture.text == text) {
            return &picture.image;
        }
    }
    return nullptr;
}

QImage TextPictures::keep(const QString& text, QImage image) {
    std::vector<Picture>& pictures = Pictures();
    if (pictures.size() >= kMaxPictures) {
        pictures.clear();
    }
    pictures.push_back({owner_, text, image});
    return image;
}
