#include "speech/whisper_server_engine.h"

#include "core/quovant_error.h"
#include "loopback/local_service_endpoint.h"
#include "settings/log.h"
#include "settings/paths.h"
#include "speech/wav_encoder.h"
#include "support/local_http_server.h"
#include "support/test_support.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <thread>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace quovant {
namespace {

using testing::LocalHttpServer;
using Reply = LocalHttpServer::Reply;

constexpr WhisperServerEngine::Timeouts kShort{300ms, 300ms};

void spin(std::chrono::milliseconds duration) {
    QDeadlineTimer deadline(duration);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

quint16 closedPort() {
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

QString logText() {
    Log::flush();
    return QString::fromUtf8(testing::readFile(Paths::root() + u"/quovant.log"_s));
}

AudioChunk chunk(std::vector<float> samples) {
    return AudioChunk{std::move(samples), 16000};
}

// Runs one utterance and gives the transcript or rethrows the engine's failure.
QString transcribe(WhisperServerEngine& engine, QStringList hints = {}) {
    testing::await(engine.beginUtterance(hints));
    engine.append(chunk({0.0f, 0.5f, -0.5f, 1.0f}));
    return testing::await(engine.finishUtterance());
}

QByteArray field(const QByteArray& boundary, const QByteArray& name, const QByteArray& value) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
           value + "\r\n";
}

TEST(WhisperServerEngine, StripAnnotationsRemovesAsidesAndCollapsesBlanks) {
    const struct {
        QString input;
        QString expected;
    } cases[] = {
        {u"[BLANK_AUDIO]"_s, u""_s},
        {u"  hello (laughs) *coughs* world \n"_s, u"hello world"_s},
        {u"one\n\n two\t three"_s, u"one two three"_s},
        {u"[Music] play [inaudible] it"_s, u"play it"_s},
        {u"keep [unclosed bracket"_s, u"keep [unclosed bracket"_s},
        {u"a *b* c *d"_s, u"a c *d"_s},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WhisperServerEngine::stripAnnotations(c.input), c.expected)
            << c.input.toStdString();
    }
}

TEST(WhisperServerEngine, SendsTheMultipartRequestByteForByte) {
    QStringList many;
    for (int i = 0; i < 45; ++i) {
        many << u"term%1"_s.arg(i);
    }
    const QByteArray forty = many.mid(0, 40).join(u", "_s).toUtf8();
    const struct {
        QString locale;
        QStringList hints;
        QByteArray language;
        std::optional<QByteArray> prompt;
    } cases[] = {
        {u"en-US"_s, many, "en", forty},
        {u"de"_s, {}, "de", std::nullopt},
        {u""_s, {u"Grüße"_s, u"naïve"_s}, "", QByteArray("Grüße, naïve")},
    };
    for (const auto& c : cases) {
        LocalHttpServer server;
        server.enqueue(Reply::json(200, R"({"text": " Hello [BLANK_AUDIO] world "})"));
        WhisperServerEngine engine(server.url().toString(), c.locale, kShort);

        testing::await(engine.beginUtterance(c.hints));
        engine.append(chunk({0.25f, -0.25f}));
        engine.append(chunk({1.0f}));
        EXPECT_EQ(testing::await(engine.finishUtterance()), u"Hello world"_s);

        ASSERT_EQ(server.requests().size(), 1);
        const LocalHttpServer::Request& request = server.requests().front();
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/inference");
        const QByteArray contentType = request.header("Content-Type").value_or(QByteArray());
        const QRegularExpression shape(
            u"^multipart/form-data; boundary=(palvane-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-"
            "[0-9A-F]{4}-[0-9A-F]{12})$"_s);
        const QRegularExpressionMatch match = shape.match(QString::fromLatin1(contentType));
        ASSERT_TRUE(match.hasMatch()) << contentType.toStdString();
        const QByteArray boundary = match.captured(1).toLatin1();

        const std::vector<float> sent{0.25f, -0.25f, 1.0f};
        QByteArray expected =
            "--" + boundary +
            "\r\nContent-Disposition: form-data; name=\"file\"; "
            "filename=\"utterance.wav\"\r\nContent-Type: audio/wav\r\n\r\n" +
            WavEncoder::encode(sent, 16000) + "\r\n" + field(boundary, "temperature", "0.0") +
            field(boundary, "response_format", "json") + field(boundary, "language", c.language);
        if (c.prompt) {
            expected += field(boundary, "prompt", *c.prompt);
        }
        expected += "--" + boundary + "--\r\n";
        EXPECT_EQ(request.body, expected) << c.locale.toStdString();
    }
}

TEST(WhisperServerEngine, BoundariesAreFreshForEachRequest) {
    EXPECT_NE(WhisperServerEngine::makeBoundary(), WhisperServerEngine::makeBoundary());
}

TEST(WhisperServerEngine, EmptyOrCancelledRecordingSendsNothing) {
    LocalHttpServer server;
    server.setDefaultReply(Reply::json(200, R"({"text":"next"})"));
    WhisperServerEngine engine(server.url().toString(), u"en-US"_s, kShort);

    testing::await(engine.beginUtterance({u"hint"_s}));
    EXPECT_EQ(testing::await(engine.finishUtterance()), QString());

    testing::await(engine.beginUtterance({}));
    engine.append(chunk({0.1f, 0.2f}));
    testing::await(engine.cancelUtterance());
    EXPECT_EQ(testing::await(engine.finishUtterance()), QString());
    EXPECT_EQ(server.connectionCount(), 0);

    // Audio appended after a cancel belongs to the next request only.
    engine.append(chunk({0.5f}));
    EXPECT_EQ(testing::await(engine.finishUtterance()), u"next"_s);
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_TRUE(
        server.requests().front().body.contains(WavEncoder::encode(std::vector{0.5f}, 16000)));
}

TEST(WhisperServerEngine, AppendIsSafeFromAnotherThread) {
    LocalHttpServer server;
    server.enqueue(Reply::json(200, R"({"text":"ok"})"));
    WhisperServerEngine engine(server.url().toString(), u"en"_s, kShort);
    testing::await(engine.beginUtterance({}));
    std::thread producer([&engine] {
        for (int i = 0; i < 1000; ++i) {
            engine.append(chunk(std::vector<float>(160, 0.25f)));
        }
    });
    producer.join();
    EXPECT_EQ(testing::await(engine.finishUtterance()), u"ok"_s);
    ASSERT_EQ(server.requests().size(), 1);
    // 160 000 samples of 16-bit PCM and a 44-byte header.
    EXPECT_TRUE(server.requests().front().body.contains(
        WavEncoder::encode(std::vector<float>(160000, 0.25f), 16000)));
}

TEST(WhisperServerEngine, RepliesAreJudgedByStatusThenJson) {
    QByteArray huge(LocalHttpClient::kMaxResponseBytes + 1024, 'x');
    huge.prepend(R"({"text":")").append(R"("})");
    const struct {
        const char* label;
        Reply reply;
        std::optional<QString> transcript;
        std::optional<QuovantError> quovantError;
        std::optional<LocalHttpError::Kind> httpError;
    } cases[] = {
        {"500 with JSON",
         Reply::json(500, R"({"text":"not this"})"),
         {},
         QuovantError::speechModelUnavailable(u"whisper server returned an error"_s),
         {}},
        {"404",
         Reply::json(404, "File Not Found"),
         {},
         QuovantError::speechModelUnavailable(u"whisper server returned an error"_s),
         {}},
        {"not JSON",
         Reply::json(200, "<html>busy</html>"),
         {},
         {},
         LocalHttpError::Kind::invalidJson},
        {"invalid UTF-8",
         Reply::json(200, "{\"text\":\"caf\xC3\x28\"}"),
         {},
         {},
         LocalHttpError::Kind::invalidJson},
        {"no text member",
         Reply::json(200, R"({"error": "(busy) try later"})"),
         u"{\"error\": \" try later\"}"_s,
         {},
         {}},
        {"text not a string", Reply::json(200, R"({"text": 5})"), u"{\"text\": 5}"_s, {}, {}},
        {"array", Reply::json(200, R"(["hello"])"), u""_s, {}, {}},
        {"huge body", Reply::json(200, huge), {}, {}, LocalHttpError::Kind::responseTooLarge},
        {"closed without reply", Reply::closeConnection(), {}, {}, LocalHttpError::Kind::transport},
        {"never answers", Reply::neverAnswer(), {}, {}, LocalHttpError::Kind::timedOut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        LocalHttpServer server;
        server.setDefaultReply(c.reply);
        WhisperServerEngine engine(server.url().toString(), u"en-US"_s, kShort);
        try {
            const QString transcript = transcribe(engine);
            ASSERT_TRUE(c.transcript.has_value()) << "succeeded with " << transcript.toStdString();
            EXPECT_EQ(transcript, *c.transcript);
        } catch (const QuovantError& error) {
            ASSERT_TRUE(c.quovantError.has_value()) << error.what();
            EXPECT_EQ(error, *c.quovantError);
        } catch (const LocalHttpError& error) {
            ASSERT_TRUE(c.httpError.has_value()) << error.what();
            EXPECT_EQ(error.kind(), *c.httpError) << error.what();
        }
    }
}

TEST(WhisperServerEngine, ProbeAcceptsAnyStatusAndReportsAMissingServer) {
    LocalHttpServer server;
    Reply huge = Reply::json(500, QByteArray(LocalHttpClient::kMaxResponseBytes * 2, 'x'));
    server.enqueue(huge);
    WhisperServerEngine running(server.url().toString(), u"en-US"_s, kShort);
    EXPECT_NO_THROW(testing::await(running.prepare()));
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests().front().method, "GET");
    EXPECT_EQ(server.requests().front().target, "/");
    EXPECT_TRUE(logText().contains(u"[INFO] ASR ready · whisper.cpp server at "_s +
                                   server.url().toString() + u'\n'));

    LocalHttpServer silent;
    silent.setDefaultReply(Reply::neverAnswer());
    const QString absent = u"http://127.0.0.1:%1"_s.arg(closedPort());
    for (const QString& endpoint : {absent, silent.url().toString()}) {
        WhisperServerEngine engine(endpoint, u"en-US"_s, kShort);
        try {
            testing::await(engine.prepare());
            ADD_FAILURE() << "probe succeeded for " << endpoint.toStdString();
        } catch (const QuovantError& error) {
            EXPECT_EQ(error, QuovantError::speechModelUnavailable(
                                 u"no whisper.cpp server at "_s + endpoint +
                                 u". Start one with: whisper-server -m <model.bin> --port 8080"_s));
        }
    }
}

TEST(WhisperServerEngine, EndpointsOffThisMachineFallBackToTheDefault) {
    // Every request goes to `endpoint()`; the default itself is never contacted, since a real
    // server of this machine may listen there.
    const QString port = QString::number(closedPort());
    const QString endpoints[] = {
        u"http://user:secret@127.0.0.1:"_s + port,
        u"ftp://127.0.0.1:"_s + port,
        u"http://192.0.2.7:"_s + port,
        u"http://example.com:"_s + port,
        u"not a url"_s,
    };
    for (const QString& endpoint : endpoints) {
        WhisperServerEngine engine(endpoint, u"en-US"_s, kShort);
        EXPECT_EQ(engine.endpoint(), QUrl(LocalServiceEndpoint::kDefaultWhisperEndpoint))
            << endpoint.toStdString();
    }
    const QString allowed = u"http://127.0.0.1:"_s + port;
    EXPECT_EQ(WhisperServerEngine(allowed, u"en-US"_s, kShort).endpoint(), QUrl(allowed));
}

TEST(WhisperServerEngine, AbandonedRequestIsAbortedAndResolvesLater) {
    LocalHttpServer server;
    Reply slow = Reply::json(200, R"({"text":"late"})");
    slow.delay = 400ms;
    server.setDefaultReply(slow);

    // The caller's deadline passes first: it stops waiting and abandons the request.
    auto engine = std::make_unique<WhisperServerEngine>(server.url().toString(), u"en"_s,
                                                        WhisperServerEngine::Timeouts{});
    {
        testing::await(engine->beginUtterance({}));
        engine->append(chunk({0.1f}));
        QCoro::Task<QString> task = engine->finishUtterance();
        ASSERT_TRUE(server.waitForRequests(1));
        EXPECT_FALSE(task.isReady());
        engine->abandonRequests();
        EXPECT_THROW(testing::await(std::move(task)), LocalHttpError);
    }

    // Dropping the task and the engine mid-request must not crash when the reply comes in.
    {
        testing::await(engine->beginUtterance({}));
        engine->append(chunk({0.2f}));
        QCoro::Task<QString> dropped = engine->finishUtterance();
        ASSERT_TRUE(server.waitForRequests(2));
    }
    engine.reset();
    spin(600ms);

    // A slow reply inside the deadline is still delivered.
    WhisperServerEngine patient(server.url().toString(), u"en"_s, WhisperServerEngine::Timeouts{});
    EXPECT_EQ(transcribe(patient), u"late"_s);
}

} // namespace
} // namespace quovant
