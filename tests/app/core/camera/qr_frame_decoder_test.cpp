/*
 * Feeds drawn camera pictures to QrFrameDecoder and compares the texts it finds with the texts
 * that were drawn. The static decode is tested by itself, with varying numbers of codes and pixel
 * formats. The asynchronous side is tested through submit, busy and the decoded signal: a result
 * arrives through the event loop, so a test must turn that loop before it looks at what was
 * reported.
 */
#include "app/core/camera/qr_frame_decoder.h"

#include "tests/support/event_loop_wait.h"
#include "tests/support/qr_pictures.h"

#include <gtest/gtest.h>


#include <algorithm>
#include <memory>

namespace quil {
namespace {

const QString kInvitation = QStringLiteral(
    "quilvpn://activate#0123456789abcdef0123456789abcdef.ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq");
const QString kOtherLink = QStringLiteral("https://example.org/not-an-invitation");

// A code without text stays in the list as a placeholder, so it fails the comparison visibly and
// the count of codes stays right.
QStringList texts(const QList<ScannedCode>& codes) {
    QStringList found;
    for (const ScannedCode& code : codes) {
        found.push_back(code.text.value_or(QStringLiteral("<no text>")));
    }
    return found;
}

TEST(QrFrameDecoderTest, FindsEveryQrCodeOfACameraPicture) {
    struct Case {
        const char* name;
        std::vector<QString> shown;
    };
    const Case cases[] = {
        {"an invitation", {kInvitation}},
        {"another link", {kOtherLink}},
        {"both side by side", {kOtherLink, kInvitation}},
        {"none", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList found = texts(QrFrameDecoder::decode(test::cameraPicture(c.shown)));
        QStringList expected(c.shown.begin(), c.shown.end());
        // Codes shown side by side may be found in either order, so both lists are sorted before
        // they are compared.
        found.sort();
        expected.sort();
        EXPECT_EQ(found, expected);
    }
}

TEST(QrFrameDecoderTest, ReadsCodesOfEveryPictureFormatTheCameraGives) {
    const QImage picture = test::cameraPicture({kInvitation}, 640, 480, 4);
    for (const auto format : {QImage::Format_RGB32, QImage::Format_ARGB32_Premultiplied, QImage::Format_RGB888,
                              QImage::Format_Grayscale8}) {
        SCOPED_TRACE(format);
        EXPECT_EQ(texts(QrFrameDecoder::decode(picture.convertToFormat(format))), QStringList{kInvitation});
    }
    // A null picture gives an empty list, not an error.
    EXPECT_TRUE(QrFrameDecoder::decode(QImage()).isEmpty());
}

TEST(QrFrameDecoderTest, ReadsOnePictureAtATimeAndDropsThoseOfferedMeanwhile) {
    QrFrameDecoder decoder;
    QList<QStringList> reported;
    QObject::connect(&decoder, &QrFrameDecoder::decoded,
                     [&](const QList<ScannedCode>& codes) { reported.push_back(texts(codes)); });

    EXPECT_TRUE(decoder.submit(test::cameraPicture({kInvitation})));
    // Busy until its codes are handed over on the event loop, however fast the thread is.
    EXPECT_FALSE(decoder.submit(test::cameraPicture({kOtherLink})));
    // Nothing is reported until the event loop has run, and busy() clearing is the sign that the
    // hand-over is done.
    ASSERT_TRUE(test::spinUntil([&] { return !decoder.busy(); }));
    ASSERT_EQ(reported, (QList<QStringList>{{kInvitation}}));

    EXPECT_TRUE(decoder.submit(test::cameraPicture({})));
    ASSERT_TRUE(test::spinUntil([&] { return !decoder.busy(); }));
    // A picture without codes is reported too, as an empty list, so the second entry is {} and not
    // absent.
    EXPECT_EQ(reported, (QList<QStringList>{{kInvitation}, {}}));
}

TEST(QrFrameDecoderTest, GoingAwayWhileReadingDropsTheResult) {
    auto decoder = std::make_unique<QrFrameDecoder>();
    int reports = 0;
    QObject::connect(decoder.get(), &QrFrameDecoder::decoded, [&] { ++reports; });
    ASSERT_TRUE(decoder->submit(test::cameraPicture({kInvitation})));
    // No event loop has run since submit, so the result cannot have been handed over yet. Turning
    // the loop afterwards gives a delivery still in the queue its chance to arrive wrongly.
    decoder.reset();
    QCoreApplication::processEvents();
    EXPECT_EQ(reports, 0);
}

}  // namespace
}  // namespace quil
