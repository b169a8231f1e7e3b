/*
 * Makes the icon-set PNG images from one picture and packs them into an 'icns' file. write_iconset
 * scales the picture once for each entry of icon_images to base times scale pixels square and
 * saves it under file_name. write_icns reads the same names back, checks each size and appends one
 * element per image: the 1x images of 16 and 32 points as run-encoded RGB plus an 8-bit alpha
 * mask, all others as the PNG bytes. Each element is a four-character type, a big-endian 32-bit
 * length and the data, and one outer 'icns' element wraps them all.
 */
#include "builder/platform/icns.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QSaveFile>

#include <array>

namespace builder {
namespace {

// One image of the set, whose pixel size is base times scale; for example, 512 points at scale 2
// give 1024 pixels.
struct IconImage {
    int base;         // size in points
    int scale;        // 1 or 2
    const char* type; // element type in the 'icns' file
};

// The 1x images of 16 and 32 points go in the older RGB-plus-mask form:
// their PNG element types are not understood by every icns reader, while
// these are. Every larger size is stored as the PNG file itself.
constexpr std::array<IconImage, 10> icon_images{{
    {16, 1, "is32"},
    {16, 2, "ic11"},
    {32, 1, "il32"},
    {32, 2, "ic12"},
    {128, 1, "ic07"},
    {128, 2, "ic13"},
    {256, 1, "ic08"},
    {256, 2, "ic14"},
    {512, 1, "ic09"},
    {512, 2, "ic10"},
}};

QString file_name(const IconImage& entry)
{
    return QStringLiteral("icon_%1x%1%2.png")
        .arg(entry.base)
        .arg(entry.scale == 2 ? QStringLiteral("@2x") : QString());
}

// Most significant byte first; for example, 264 is written as 00 00 01 08.
void append_be32(QByteArray& out, quint32 value)
{
    out.append(char(value >> 24));
    out.append(char(value >> 16));
    out.append(char(value >> 8));
    out.append(char(value));
}

void append_element(QByteArray& out, const char* type, const QByteArray& data)
{
    out.append(type, 4);
    // The length counts the 4-byte type and the 4-byte length too, so 256 bytes of data give 264.
    append_be32(out, quint32(data.size() + 8));
    out.append(data);
}

// The byte-run encoding of the RGB elements: a control byte below 0x80 is
// followed by that many plus one literal bytes, one from 0x80 repeats the
// next byte (control - 0x80 + 3) times.
void append_runs(QByteArray& out, const QByteArray& channel)
{
    const qsizetype n = channel.size();
    qsizetype i = 0;
    while (i < n) {
        qsizetype run = 1;
        // A repeat is capped at 130, the most a control byte can express: 0xff - 0x80 + 3.
        while (i + run < n && run < 130 && channel[i + run] == channel[i])
            ++run;
        // One or two equal bytes cost less as literals, so only three or more become a repeat; for
        // example, five bytes of 7 give 0x82 0x07.
        if (run >= 3) {
            out.append(char(0x80 + run - 3));
            out.append(channel[i]);
            i += run;
            continue;
        }
        const qsizetype start = i;
        // A literal run stops at 128 bytes, the most control 0x7f allows, and stops before three
        // equal bytes so that they can become a repeat.
        while (i < n && i - start < 128) {
            if (i + 2 < n && channel[i] == channel[i + 1] && channel[i] == channel[i + 2])
                break;
            ++i;
        }
        // The control byte is the count minus one, so three literal bytes are written as 0x02
        // followed by those bytes.
        out.append(char(i - start - 1));
        out.append(channel.mid(start, i - start));
    }
}

// The red, green and blue planes are run-encoded one after another into a single element. The
// alpha plane goes unencoded into the mask element, s8mk for 16 points and l8mk for 32.
void append_rgb_and_mask(QByteArray& out, const IconImage& entry, const QImage& image)
{
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    // write_icns has already checked that the image is base pixels square at scale 1, so each
    // plane holds base squared bytes.
    const int pixels = entry.base * entry.base;
    QByteArray red, green, blue, alpha;
    red.reserve(pixels);
    green.reserve(pixels);
    blue.reserve(pixels);
    alpha.reserve(pixels);
    for (int y = 0; y < argb.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
        for (int x = 0; x < argb.width(); ++x) {
            red.append(char(qRed(line[x])));
            green.append(char(qGreen(line[x])));
            blue.append(char(qBlue(line[x])));
            alpha.append(char(qAlpha(line[x])));
        }
    }
    QByteArray rgb;
    append_runs(rgb, red);
    append_runs(rgb, green);
    append_runs(rgb, blue);
    append_element(out, entry.type, rgb);
    append_element(out, entry.base == 16 ? "s8mk" : "l8mk", alpha);
}

} // namespace

void write_iconset(const QString& source, const QString& iconset)
{
    QImage picture;
    // An unreadable source leaves no folder and no images.
    if (!picture.load(source))
        return;
    picture = picture.convertToFormat(QImage::Format_ARGB32);
    QDir().mkpath(iconset);
    for (const IconImage& entry : icon_images) {
        // For example, 16 points at scale 2 give 32 pixels. The aspect ratio is ignored, so a
        // picture that is not square gets stretched.
        const int pixels = entry.base * entry.scale;
        picture.scaled(pixels, pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
            .save(iconset + QLatin1Char('/') + file_name(entry), "PNG");
    }
}

bool write_icns(const QString& iconset, const QString& target)
{
    QByteArray elements;
    for (const IconImage& entry : icon_images) {
        QFile file(iconset + QLatin1Char('/') + file_name(entry));
        // A missing or unreadable image is skipped rather than treated as an error.
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray png = file.readAll();
        QImage image;
        const int pixels = entry.base * entry.scale;
        // Each element type stands for one size, so only images of exactly base times scale pixels
        // square are packed.
        if (!image.loadFromData(png, "PNG") || image.width() != pixels || image.height() != pixels)
            continue;
        // This is the same split as the table's comment describes: 1x images of 16 and 32 points
        // as RGB plus mask, everything else as the PNG bytes read from disk.
        if (entry.scale == 1 && entry.base <= 32)
            append_rgb_and_mask(elements, entry, image);
        else
            append_element(elements, entry.type, png);
    }
    if (elements.isEmpty())
        return false;

    QByteArray icns;
    append_element(icns, "icns", elements);
    // QSaveFile writes to a temporary file and replaces target only on commit, so a failed write
    // leaves any earlier file in place.
    QSaveFile out(target);
    if (!QDir().mkpath(QFileInfo(target).absolutePath()) || !out.open(QIODevice::WriteOnly))
        return false;
    if (out.write(icns) != icns.size())
        return false;
    return out.commit();
}

} // namespace builder
