// Codec set-up records: the AudioSpecificConfig bytes of every candidate, the
// sampling-frequency index table, and the ALAC configuration built from the
// SETUP values, checked bit by bit, against ffprobe's reading of the records
// and against what FFmpeg's own ALAC encoder writes.

#include "media/AudioCodecConfig.h"
#include "tests/media/AudioTestMedia.h"
#include "tests/support/TestMain.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

#include <cstring>

using namespace velmarinth;

namespace {

// Wraps an AudioSpecificConfig in an MP4 whose sample entry claims 8000 Hz
// mono, then asks ffprobe what the stream is: the MP4 reader takes rate and
// channels from the AudioSpecificConfig, so the answer is ffprobe's own parse
// of our bytes.
bool probeAsc(const QString &path, const QByteArray &asc, QJsonObject *stream, QString *error)
{
    AVFormatContext *oc = nullptr;
    // The format is forced by name, so the file's extension plays no part.
    if (avformat_alloc_output_context2(&oc, nullptr, "mp4", QFile::encodeName(path).constData()) < 0) {
        *error = QStringLiteral("no mp4 muxer");
        return false;
    }
    AVStream *st = avformat_new_stream(oc, nullptr);
    st->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    st->codecpar->codec_id = AV_CODEC_ID_AAC;
    // No test row expects 8000 Hz, so an answer taken from the sample entry instead of the config
    // cannot pass.
    st->codecpar->sample_rate = 8000;
    av_channel_layout_default(&st->codecpar->ch_layout, 1);
    // The buffer must come from FFmpeg's allocator because avformat_free_context frees it along
    // with the stream. The zeroed padding is there for FFmpeg's bit readers, which may read past
    // the end.
    st->codecpar->extradata = static_cast<uint8_t *>(av_mallocz(size_t(asc.size()) + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(st->codecpar->extradata, asc.constData(), size_t(asc.size()));
    st->codecpar->extradata_size = int(asc.size());
    st->time_base = AVRational{1, 8000};
    // The header is written only if the file could be opened; either failure skips the packet and
    // goes on to the shared clean-up.
    bool ok = avio_open(&oc->pb, QFile::encodeName(path).constData(), AVIO_FLAG_WRITE) >= 0
              && avformat_write_header(oc, nullptr) >= 0;
    if (ok) {
        AVPacket *pkt = av_packet_alloc();
        // Eight zero bytes give the track one sample. Their content does not matter, as the tests
        // compare the stream's description and not its sound.
        av_new_packet(pkt, 8);
        std::memset(pkt->data, 0, 8);
        pkt->pts = pkt->dts = 0;
        pkt->duration = 480;
        pkt->stream_index = 0;
        // The trailer is essential: the MP4 muxer writes the index holding the sample entry, and
        // with it the config, at that point. Writing the packet takes over its data, but the
        // packet structure still has to be freed.
        ok = av_interleaved_write_frame(oc, pkt) >= 0 && av_write_trailer(oc) >= 0;
        av_packet_free(&pkt);
    }
    // Runs after success and failure alike, and before ffprobe starts, so that buffered bytes have
    // reached the file. A null pb is accepted, which covers a failed open.
    avio_closep(&oc->pb);
    avformat_free_context(oc);
    if (!ok) {
        *error = QStringLiteral("could not write the probe file");
        return false;
    }
    QByteArray out;
    const int rc = test::runProcess(QStringLiteral("ffprobe"),
                                    {QStringLiteral("-v"), QStringLiteral("quiet"), QStringLiteral("-of"),
                                     QStringLiteral("json"), QStringLiteral("-show_streams"),
                                     QStringLiteral("file:") + path},
                                    &out);
    const QJsonArray streams = QJsonDocument::fromJson(out).object().value(QStringLiteral("streams")).toArray();
    if (rc != 0 || streams.isEmpty()) {
        *error = QStringLiteral("ffprobe failed: ") + QString::fromUtf8(out);
        return false;
    }
    *stream = streams.first().toObject();
    return true;
}

} // namespace

// Each _data slot supplies the rows for the slot of the same name. Expected values come partly
// from hex written out by hand and partly from FFmpeg, so a misreading of the layout shared by
// builder and hex can still show up.
class TestAudioCodecConfig : public QObject {
    Q_OBJECT
private slots:
    void sampleRateIndexTable_data();
    void sampleRateIndexTable();
    void aacLcConfig_data();
    void aacLcConfig();
    void eldCandidatesAt44100Stereo();
    void eldConfig_data();
    void eldConfig();
    void eldConfigIsWhatFfmpegParses_data();
    void eldConfigIsWhatFfmpegParses();
    void alacConfigBytes();
    void alacConfigMatchesFfmpegsEncoder();
};

void TestAudioCodecConfig::sampleRateIndexTable_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("index");
    const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
    // The expected index is the position in the array above, so the order of the rates matters:
    // 96000 is 0 and 7350 is 12.
    for (int i = 0; i < 13; ++i)
        QTest::addRow("%d", rates[i]) << rates[i] << i;
    // Rates outside the table fall back to 4, the index of 44100. The caller cannot tell this
    // fallback from a real 44100.
    QTest::newRow("45000 not in table") << 45000 << 4;
    QTest::newRow("zero") << 0 << 4;
    QTest::newRow("negative") << -44100 << 4;
}

void TestAudioCodecConfig::sampleRateIndexTable()
{
    QFETCH(int, rate);
    QFETCH(int, index);
    QCOMPARE(sampleRateIndex(rate), index);
}

// The record is five bits of object type (2 for LC), four of rate index, four of channels and
// three zero bits. For 44100 stereo that is 00010 0100 0010 000, which reads as 12 10.
void TestAudioCodecConfig::aacLcConfig_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("channels");
    QTest::addColumn<QByteArray>("hex");
    QTest::newRow("44100 stereo") << 44100 << 2 << QByteArray("1210");
    QTest::newRow("48000 stereo") << 48000 << 2 << QByteArray("1190");
    QTest::newRow("44100 mono") << 44100 << 1 << QByteArray("1208");
    // Nine would fit in the four channel bits, so the limit of 7 is the builder's own: 00010 0100
    // 0111 000 gives 12 38.
    QTest::newRow("9 channels -> 7") << 44100 << 9 << QByteArray("1238");
    QTest::newRow("45000 -> index 4") << 45000 << 2 << QByteArray("1210");
}

void TestAudioCodecConfig::aacLcConfig()
{
    QFETCH(int, rate);
    QFETCH(int, channels);
    QFETCH(QByteArray, hex);
    QCOMPARE(buildAacLcAudioSpecificConfig(rate, channels).toHex(), hex);
}

void TestAudioCodecConfig::eldCandidatesAt44100Stereo()
{
    const auto s = buildEldAscStrategies(44100, 2, 480);
    // A failed QCOMPARE leaves the test function, so the indexing below stays within the list. The
    // order of the candidates is checked as well as their content.
    QCOMPARE(s.size(), size_t(4));
    QCOMPARE(s[0].asc.toHex(), QByteArray("f8e85000"));
    QCOMPARE(s[1].asc.toHex(), QByteArray("f8e84000"));
    QCOMPARE(s[2].asc.toHex(), QByteArray("f8ee514000"));
    // This candidate carries no config at all; an empty array is its expected value and not a
    // failure.
    QVERIFY(s[3].asc.isEmpty());
    QCOMPARE(s[0].description, QStringLiteral("AAC-ELD 44100Hz 512-sample no-SBR"));
    QCOMPARE(s[1].description, QStringLiteral("AAC-ELD 44100Hz 480-sample no-SBR (SETUP claim)"));
    QCOMPARE(s[2].description, QStringLiteral("AAC-ELD+SBR core=22050Hz 512-sample -> 44100Hz 1024-sample"));
    QCOMPARE(s[3].description, QStringLiteral("AAC-ELD probe mode (no ASC)"));
    // The SETUP frame length does not enter the candidates.
    const auto other = buildEldAscStrategies(44100, 2, 1024);
    for (size_t i = 0; i < 4; ++i)
        QCOMPARE(other[i].asc, s[i].asc);
}

// Object type 39 does not fit in five bits. It is written as the escape value 31 followed by 39 -
// 32 = 7 in six bits, which is why each record starts with f8 and then e.
void TestAudioCodecConfig::eldConfig_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("frameLength");
    QTest::addColumn<bool>("sbr");
    QTest::addColumn<QByteArray>("hex");
    // 11111 000111 ffff cccc L 000 0 0000
    QTest::newRow("48000 mono 512") << 48000 << 1 << 512 << false << QByteArray("f8e63000");
    QTest::newRow("48000 mono 480") << 48000 << 1 << 480 << false << QByteArray("f8e62000");
    QTest::newRow("frame length 0 -> flag 0") << 44100 << 2 << 0 << false << QByteArray("f8e84000");
    // These are the same bytes as for 44100 stereo, because the unlisted rate takes index 4.
    QTest::newRow("45000 -> index 4") << 45000 << 2 << 512 << false << QByteArray("f8e85000");
    // The channel field crosses a byte boundary: of 0111, the first 0 ends the byte e8 and the 111
    // opens the byte f0.
    QTest::newRow("9 channels -> 7") << 44100 << 9 << 512 << false << QByteArray("f8e8f000");
    // SBR: core index of R/2, flag 1, ldSbr 1, index of R, six zero bits.
    QTest::newRow("SBR 48000 stereo") << 48000 << 2 << 480 << true << QByteArray("f8ec513000");
    // The core rate is looked up separately. Half of 45000 is 22500, which is not in the table and
    // gives 4, whereas 44100 halves to 22050 with index 7, seen as ee in place of e8 in the second
    // byte.
    QTest::newRow("SBR 45000 -> 4 and 4") << 45000 << 2 << 512 << true << QByteArray("f8e8514000");
}

void TestAudioCodecConfig::eldConfig()
{
    QFETCH(int, rate);
    QFETCH(int, channels);
    QFETCH(int, frameLength);
    QFETCH(bool, sbr);
    QFETCH(QByteArray, hex);
    QCOMPARE(buildEldAudioSpecificConfig(rate, channels, frameLength, sbr).toHex(), hex);
}

void TestAudioCodecConfig::eldConfigIsWhatFfmpegParses_data()
{
    QTest::addColumn<QByteArray>("asc");
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("channels");
    QTest::addColumn<QString>("profile");
    // The rows take their bytes from the builders instead of fixed hex, so a change there is put
    // before FFmpeg without editing this table.
    const auto s = buildEldAscStrategies(44100, 2, 480);
    QTest::newRow("ELD candidate 0") << s[0].asc << 44100 << 2 << "ELD";
    QTest::newRow("ELD candidate 1") << s[1].asc << 44100 << 2 << "ELD";
    QTest::newRow("ELD 48000 mono") << buildEldAudioSpecificConfig(48000, 1, 480, false) << 48000 << 1 << "ELD";
    QTest::newRow("LC 44100 stereo") << buildAacLcAudioSpecificConfig(44100, 2) << 44100 << 2 << "LC";
    QTest::newRow("LC 48000 mono") << buildAacLcAudioSpecificConfig(48000, 1) << 48000 << 1 << "LC";
}

void TestAudioCodecConfig::eldConfigIsWhatFfmpegParses()
{
    QFETCH(QByteArray, asc);
    QFETCH(int, rate);
    QFETCH(int, channels);
    QFETCH(QString, profile);
    // Every row gets its own directory, so a file left by an earlier row can never be the one
    // probed.
    QTemporaryDir dir;
    QJsonObject stream;
    QString error;
    QVERIFY2(probeAsc(dir.filePath(QStringLiteral("asc.mp4")), asc, &stream, &error), qPrintable(error));
    // ffprobe writes the sample rate as a JSON string and the channel count as a number, hence the
    // two ways of reading them.
    QCOMPARE(stream.value(QStringLiteral("sample_rate")).toString().toInt(), rate);
    QCOMPARE(stream.value(QStringLiteral("channels")).toInt(), channels);
    // Rate and channels could match under another object type; the profile shows that the type was
    // read as intended.
    QCOMPARE(stream.value(QStringLiteral("profile")).toString(), profile);
}

void TestAudioCodecConfig::alacConfigBytes()
{
    const QByteArray c = buildAlacConfig(352, 2, 44100);
    QCOMPARE(c.size(), qsizetype(kAlacConfigSize));
    // Numbers are big-endian. The size field counts the whole record including itself: 0x24 is 36
    // bytes. 0x160 is 352 and 0xac44 is 44100.
    QCOMPARE(c.toHex(), QByteArray("00000024"   // size
                                   "616c6163"   // "alac"
                                   "00000000"   // version, flags
                                   "00000160"   // frame length 352
                                   "00"         // compatible version
                                   "10"         // 16 bits
                                   "28" "0a" "0e" // Rice tuning 40, 10, 14
                                   "02"         // channels
                                   "00ff"       // maximum run
                                   "00000000"   // maximum frame bytes
                                   "00000000"   // average bit rate
                                   "0000ac44")); // 44100
}

void TestAudioCodecConfig::alacConfigMatchesFfmpegsEncoder()
{
    // FFmpeg's ALAC encoder writes the same record; only the fields it knows
    // from the encoded data (maximum frame bytes, average bit rate) differ.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("tone.m4a"));
    QString error;
    QVERIFY2(test::encodeSine(path, QStringLiteral("alac"), 440, 48000, 1, 0.3, &error), qPrintable(error));
    test::EncodedAudio enc;
    QVERIFY2(test::demuxPackets(path, &enc, &error), qPrintable(error));
    // left() and mid() shorten their result without complaint on a short array, so the size is
    // settled before the parts are compared.
    QCOMPARE(enc.extradata.size(), qsizetype(kAlacConfigSize));
    // The frame length is taken from the encoded file, since it is the encoder's choice and part
    // of the bytes compared.
    const QByteArray ours = buildAlacConfig(enc.frameSize, 1, 48000);
    // FFmpeg leaves the maximum run at 0 (decoders ignore it); ours carries
    // the usual 255.
    QCOMPARE(ours.left(22).toHex(), enc.extradata.left(22).toHex());
    // The first 22 bytes run through the channel count. Bytes 22 to 31 hold the maximum run,
    // maximum frame bytes and average bit rate and are skipped; the sample rate starts at 32.
    QCOMPARE(ours.mid(32).toHex(), enc.extradata.mid(32).toHex());
}

// The moc include has to follow the class, because a Q_OBJECT class defined in a source file needs
// its generated code compiled in the same unit.
VELMARINTH_TEST_MAIN_CORE(TestAudioCodecConfig)
#include "tst_audio_codec_config.moc"
