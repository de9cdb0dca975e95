#include "settings/config.h"
#include "settings/local_service_endpoint.h"
#include "settings/log.h"
#include "settings/paths.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace quovant {
namespace {

using testing::permissions;
using testing::readFile;
using testing::writeFile;

class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : m_previous(::umask(mask)) {}
    ~ScopedUmask() { ::umask(m_previous); }

private:
    mode_t m_previous;
};

Config decodeOrFail(const QByteArray& json) {
    const auto decoded = Config::decode(json);
    EXPECT_TRUE(decoded.has_value()) << json.constData();
    return decoded.value_or(Config{});
}

TEST(ConfigTest, EmptyObjectGivesTheDocumentedDefaults) {
    const Config config = decodeOrFail("{}");
    EXPECT_EQ(config, Config{});
    EXPECT_EQ(config.pushToTalkKey, PushToTalkKey::rightOption);
    EXPECT_EQ(config.editKey, PushToTalkKey::rightCommand);
    EXPECT_EQ(config.promptKey, PushToTalkKey::fn);
    EXPECT_EQ(config.ollamaModel, u"qwen3.5:latest"_s);
    EXPECT_EQ(config.ollamaEndpoint, u"http://127.0.0.1:11434"_s);
    EXPECT_EQ(config.whisperEndpoint, u"http://127.0.0.1:8080"_s);
    EXPECT_EQ(config.locale, u"en-US"_s);
    EXPECT_FALSE(config.pinnedRepositoryPath.has_value());
    EXPECT_FALSE(config.captureCommand.has_value());
    ASSERT_EQ(config.appRules.size(), 6);
    EXPECT_EQ(config.appRules.front().bundleIDPrefix, u"com.tinyspeck.slackmacgap"_s);
    EXPECT_EQ(config.appRules.back().styleInstruction, config.appRules[4].styleInstruction);
}

TEST(ConfigTest, EachKeyFallsBackOnItsOwn) {
    struct Case {
        const char* json;
        std::function<void(const Config&)> check;
    };
    const Case cases[] = {
        {R"({"formatterTimeoutMS": 10})",
         [](const Config& c) { EXPECT_EQ(c.formatterTimeoutMS, 250); }},
        {R"({"formatterTimeoutMS": 20000})",
         [](const Config& c) { EXPECT_EQ(c.formatterTimeoutMS, 15000); }},
        {R"({"formatterTimeoutMS": "fast", "asr": "whisperServer", "retainAudio": true})",
         [](const Config& c) {
             EXPECT_EQ(c.formatterTimeoutMS, 2500);
             EXPECT_EQ(c.asr, AsrKind::whisperServer);
             EXPECT_TRUE(c.retainAudio);
         }},
        // Huge numbers saturate instead of wrapping around into the other end of the range.
        {R"({"formatterTimeoutMS": 9999999999999999999, "maximumRecordingSeconds": -1e300})",
         [](const Config& c) {
             EXPECT_EQ(c.formatterTimeoutMS, 15000);
             EXPECT_EQ(c.maximumRecordingSeconds, 60);
         }},
        {R"({"guardMinWordsForLLM": 4294967298})",
         [](const Config& c) { EXPECT_EQ(c.guardMinWordsForLLM, INT_MAX); }},
        {R"({"formatterTimeoutMS": 2500.5, "maximumRecordingSeconds": 1.2e2})",
         [](const Config& c) {
             EXPECT_EQ(c.formatterTimeoutMS, 2500);
             EXPECT_EQ(c.maximumRecordingSeconds, 120);
         }},
        {R"({"maximumRecordingSeconds": 30})",
         [](const Config& c) { EXPECT_EQ(c.maximumRecordingSeconds, 60); }},
        {R"({"maximumRecordingSeconds": 1000})",
         [](const Config& c) { EXPECT_EQ(c.maximumRecordingSeconds, 300); }},
        {R"({"asr": "dragon", "formatter": "ollama", "promptDestination": "claude"})",
         [](const Config& c) {
             EXPECT_EQ(c.asr, AsrKind::appleSpeech);
             EXPECT_EQ(c.formatter, FormatterKind::ollama);
             EXPECT_EQ(c.promptDestination, PromptDestination::claude);
         }},
        {R"({"playSounds": 0, "showOverlay": "false", "launchAtLogin": true})",
         [](const Config& c) {
             EXPECT_TRUE(c.playSounds);
             EXPECT_TRUE(c.showOverlay);
             EXPECT_TRUE(c.launchAtLogin);
         }},
        {R"({"ollamaModel": "", "locale": 7, "guardMinContentRetention": "0.9",
             "guardMaxLengthRatio": 4, "guardMinWordsForLLM": -5})",
         [](const Config& c) {
             EXPECT_EQ(c.ollamaModel, u""_s);
             EXPECT_EQ(c.locale, u"en-US"_s);
             EXPECT_EQ(c.guardMinContentRetention, 0.6);
             EXPECT_EQ(c.guardMaxLengthRatio, 4.0);
             EXPECT_EQ(c.guardMinWordsForLLM, -5);
         }},
        {R"({"pinnedRepositoryPath": null, "captureCommand": ["arecord", 5]})",
         [](const Config& c) {
             EXPECT_FALSE(c.pinnedRepositoryPath.has_value());
             EXPECT_FALSE(c.captureCommand.has_value());
         }},
        {R"({"pinnedRepositoryPath": "", "captureCommand": ["parec", "--raw"]})",
         [](const Config& c) {
             EXPECT_EQ(c.pinnedRepositoryPath, u""_s);
             EXPECT_EQ(c.captureCommand, (QStringList{u"parec"_s, u"--raw"_s}));
         }},
        {R"({"locale": [[[[[[[[[[[[[[[[[[[[[[[[[["x"]]]]]]]]]]]]]]]]]]]]]]]]]], "retainHistory": true})",
         [](const Config& c) {
             EXPECT_EQ(c.locale, u"en-US"_s);
             EXPECT_TRUE(c.retainHistory);
         }},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.json);
        testCase.check(decodeOrFail(testCase.json));
    }
}

TEST(ConfigTest, HotkeysAreAlwaysPairwiseDistinct) {
    using K = PushToTalkKey;
    struct Case {
        const char* json;
        K push, edit, prompt;
    };
    const Case cases[] = {
        {R"({"editKey": "rightOption"})", K::rightOption, K::rightCommand, K::fn},
        {R"({"pushToTalkKey": "fn"})", K::fn, K::rightCommand, K::rightOption},
        {R"({"pushToTalkKey": "rightCommand", "editKey": "rightCommand", "promptKey":
             "rightCommand"})",
         K::rightCommand, K::rightOption, K::fn},
        {R"({"pushToTalkKey": "fn", "editKey": "rightOption", "promptKey": "fn"})", K::fn,
         K::rightOption, K::rightCommand},
        {R"({"pushToTalkKey": "fn", "editKey": "rightOption", "promptKey": "rightCommand"})", K::fn,
         K::rightOption, K::rightCommand},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.json);
        const Config config = decodeOrFail(testCase.json);
        EXPECT_EQ(config.pushToTalkKey, testCase.push);
        EXPECT_EQ(config.editKey, testCase.edit);
        EXPECT_EQ(config.promptKey, testCase.prompt);
    }
}

TEST(ConfigTest, EndpointsOffTheLoopbackInterfaceAreReplaced) {
    struct Case {
        QString given;
        QString stored;
    };
    const QString fallback = u"http://127.0.0.1:11434"_s;
    const Case cases[] = {
        {u"http://192.168.1.20:11434"_s, fallback},
        {u"http://example.com:11434"_s, fallback},
        {u"http://user@localhost:11434"_s, fallback},
        {u"http://user:secret@127.0.0.1:11434"_s, fallback},
        {u"http://@localhost:11434"_s, fallback},
        {u"ftp://127.0.0.1:11434"_s, fallback},
        {u"file:///tmp/socket"_s, fallback},
        {u"not a url at all"_s, fallback},
        {u""_s, fallback},
        {u"http://localhost.example.com/"_s, fallback},
        {u"https://localhost:4443"_s, u"https://localhost:4443"_s},
        {u"http://[::1]:9000/api"_s, u"http://[::1]:9000/api"_s},
        {u"http://127.0.0.1:11434/"_s, u"http://127.0.0.1:11434/"_s},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.given.toStdString());
        QJsonObject object{{u"ollamaEndpoint"_s, testCase.given}};
        EXPECT_EQ(Config::fromJson(object).ollamaEndpoint, testCase.stored);
    }
    EXPECT_EQ(decodeOrFail(R"({"whisperEndpoint": "http://10.0.0.1:8080"})").whisperEndpoint,
              u"http://127.0.0.1:8080"_s);
    EXPECT_EQ(decodeOrFail(R"({"whisperEndpoint": 8080})").whisperEndpoint,
              u"http://127.0.0.1:8080"_s);
}

TEST(ConfigTest, LoopbackRuleLooksAtSchemeCredentialsAndHost) {
    const std::pair<const char*, bool> cases[] = {
        {"http://localhost", true},      {"HTTPS://LOCALHOST:1/x", true},
        {"http://127.0.0.1:8080", true}, {"http://[::1]", true},
        {"http://127.0.0.2", false},     {"http://[::2]", false},
        {"ws://localhost", false},       {"http://u:p@localhost", false},
        {"localhost:8080", false},       {"http://", false},
    };
    for (const auto& [text, allowed] : cases) {
        EXPECT_EQ(LocalServiceEndpoint::isAllowed(QUrl(QString::fromUtf8(text))), allowed) << text;
    }
}

TEST(ConfigTest, OneBadAppRuleRestoresTheDefaultRules) {
    EXPECT_EQ(decodeOrFail(R"({"appRules": [{"bundleIDPrefix": "a", "styleInstruction": "b"},
                                             {"bundleIDPrefix": "c"}]})")
                  .appRules,
              Config::defaultAppRules());
    EXPECT_EQ(decodeOrFail(R"({"appRules": ["a"]})").appRules, Config::defaultAppRules());
    EXPECT_EQ(decodeOrFail(R"({"appRules": {"bundleIDPrefix": "a"}})").appRules,
              Config::defaultAppRules());
    EXPECT_TRUE(decodeOrFail(R"({"appRules": []})").appRules.isEmpty());
    EXPECT_EQ(decodeOrFail(R"({"appRules": [{"bundleIDPrefix": "a", "styleInstruction": "b",
                                              "extra": 1}]})")
                  .appRules,
              (QList<AppRule>{{u"a"_s, u"b"_s}}));
}

TEST(ConfigTest, OnlyAJsonObjectDecodes) {
    for (const QByteArray& bytes :
         {QByteArray("[]"), QByteArray("\"text\""), QByteArray("null"), QByteArray(""),
          QByteArray("{\"a\": 1e400}"), QByteArray("{\"a\":"), QByteArray("\x00\xff\xfe{}", 5),
          QByteArray(5000, '[') + QByteArray(5000, ']')}) {
        EXPECT_FALSE(Config::decode(bytes).has_value()) << bytes.left(20).toHex().constData();
    }
}

TEST(ConfigTest, EncodingRoundTripsAndOmitsAbsentOptionals) {
    Config config;
    const QJsonObject defaults = config.toJson();
    EXPECT_FALSE(defaults.contains(u"pinnedRepositoryPath"_s));
    EXPECT_FALSE(defaults.contains(u"captureCommand"_s));
    EXPECT_EQ(defaults.size(), 25);

    config.pushToTalkKey = PushToTalkKey::fn;
    config.editKey = PushToTalkKey::rightOption;
    config.promptKey = PushToTalkKey::rightCommand;
    config.pinnedRepositoryPath = u"/home/ana/src/ünïcode"_s;
    config.captureCommand = QStringList{u"parec"_s, u"--format=float32le"_s};
    config.formatter = FormatterKind::none;
    config.promptDestination = PromptDestination::codex;
    config.guardMinContentRetention = 0.1 + 0.2;
    config.appRules = {{u""_s, u"Always terse."_s}};
    config.retainHistory = true;
    EXPECT_EQ(Config::decode(config.encode()), config);
    EXPECT_EQ(config.toJson().value(u"captureCommand"_s).toArray().size(), 2);
}

TEST(ConfigTest, SavedFileIsSortedIndentedPrivateAndAtomic) {
    ScopedUmask open(0);
    QTemporaryDir dir;
    const QString path = dir.filePath(u"nested/deeper/config.json"_s);
    Config config;
    config.pinnedRepositoryPath = u"/repo"_s;
    config.save(path);

    EXPECT_EQ(permissions(path), 0600);
    const QByteArray text = readFile(path);
    QStringList keys;
    for (const QByteArray& line : text.split('\n')) {
        // Top-level keys sit at exactly one level of indentation.
        if (line.startsWith("    \"") && !line.startsWith("     ")) {
            keys.append(QString::fromUtf8(line.mid(5, line.indexOf('"', 5) - 5)));
        }
    }
    ASSERT_EQ(keys.size(), 26);
    QStringList sorted = keys;
    sorted.sort();
    EXPECT_EQ(keys, sorted);
    EXPECT_EQ(Config::decode(text), config);
    EXPECT_EQ(QDir(dir.filePath(u"nested/deeper"_s))
                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{u"config.json"_s});
}

TEST(ConfigTest, MissingFileIsCreatedWithDefaults) {
    ScopedUmask open(0);
    QTemporaryDir dir;
    const QString path = dir.filePath(u"config.json"_s);
    EXPECT_EQ(Config::load(path), Config{});
    EXPECT_EQ(Config::decode(readFile(path)), Config{});
    EXPECT_EQ(permissions(path), 0600);
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(u"config.invalid.json"_s)));
}

TEST(ConfigTest, ValidFileIsReadAndLeftAsWritten) {
    QTemporaryDir dir;
    const QString path = dir.filePath(u"config.json"_s);
    const QByteArray original = R"({"asr":"whisperServer","unknownKey":[1,2]})";
    writeFile(path, original);
    EXPECT_EQ(Config::load(path).asr, AsrKind::whisperServer);
    EXPECT_EQ(readFile(path), original);
}

QByteArray logFileTail() {
    Log::flush();
    const QByteArray log = readFile(Paths::root() + u"/quovant.log"_s);
    return log.right(600);
}

TEST(ConfigTest, DamagedFileIsPreservedAndReplacedByDefaults) {
    const QByteArray junk("\x89PNG\r\n\x1a\n\x00\x01{not json", 20);
    const QByteArray tooLarge = "{\"locale\": \"" + QByteArray(5 * 1024 * 1024, 'x') + "\"}";
    for (const QByteArray& damaged : {junk, QByteArray("[1, 2, 3]"), tooLarge}) {
        ScopedUmask open(0);
        QTemporaryDir dir;
        const QString path = dir.filePath(u"config.json"_s);
        const QString preserved = dir.filePath(u"config.invalid.json"_s);
        writeFile(path, damaged);
        writeFile(preserved, "an older damaged copy");

        EXPECT_EQ(Config::load(path), Config{});
        EXPECT_EQ(readFile(preserved), damaged);
        EXPECT_EQ(permissions(preserved), 0600);
        EXPECT_EQ(Config::decode(readFile(path)), Config{});
        EXPECT_EQ(permissions(path), 0600);
        EXPECT_TRUE(logFileTail().contains(
            "[WARN] Settings were invalid. Safe defaults were loaded and the original file was "
            "preserved as config.invalid.json.\n"));
    }
}

TEST(ConfigTest, DirectoryInPlaceOfTheFileIsMovedAsideWhole) {
    QTemporaryDir dir;
    const QString path = dir.filePath(u"config.json"_s);
    QDir().mkpath(path);
    writeFile(path + u"/notes.txt"_s, "keep me");

    EXPECT_EQ(Config::load(path), Config{});
    EXPECT_EQ(readFile(dir.filePath(u"config.invalid.json/notes.txt"_s)), "keep me");
    EXPECT_EQ(Config::decode(readFile(path)), Config{});
}

TEST(ConfigTest, UnpreservableFileIsLeftAloneAndDefaultsStayInMemory) {
    QTemporaryDir dir;
    const QString path = dir.filePath(u"config.json"_s);
    writeFile(path, "{broken");
    // A directory holding files cannot be replaced by the damaged copy.
    QDir().mkpath(dir.filePath(u"config.invalid.json"_s));
    writeFile(dir.filePath(u"config.invalid.json/other"_s), "x");

    EXPECT_EQ(Config::load(path), Config{});
    EXPECT_EQ(readFile(path), "{broken");
    EXPECT_EQ(readFile(dir.filePath(u"config.invalid.json/other"_s)), "x");
    EXPECT_TRUE(logFileTail().contains("[ERROR] Settings were invalid and could not be "
                                       "preserved; using safe in-memory defaults.\n"));
}

TEST(ConfigTest, SpecialFileInPlaceOfTheSettingsIsMovedAsideUnread) {
    QTemporaryDir dir;
    const QString path = dir.filePath(u"config.json"_s);
    // Opening a FIFO for reading would wait for a writer forever.
    ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    EXPECT_EQ(Config::load(path), Config{});
    struct stat info {};
    ASSERT_EQ(::lstat(QFile::encodeName(dir.filePath(u"config.invalid.json"_s)).constData(), &info),
              0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_EQ(Config::decode(readFile(path)), Config{});
}

TEST(ConfigTest, UnreadableFileIsPreserved) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root reads any file";
    }
    QTemporaryDir dir;
    const QString path = dir.filePath(u"config.json"_s);
    writeFile(path, R"({"asr":"whisperServer"})");
    ::chmod(QFile::encodeName(path).constData(), 0);
    EXPECT_EQ(Config::load(path), Config{});
    ::chmod(QFile::encodeName(dir.filePath(u"config.invalid.json"_s)).constData(), 0600);
    EXPECT_EQ(readFile(dir.filePath(u"config.invalid.json"_s)), R"({"asr":"whisperServer"})");
}

TEST(ConfigTest, LongestMatchingPrefixChoosesTheStyle) {
    Config config;
    config.appRules = {{u"com.apple"_s, u"first"_s},
                       {u"com.apple.mail"_s, u"second"_s},
                       {u"com.apple.mail"_s, u"shadowed"_s},
                       {u"org.Gnome"_s, u"gnome"_s}};
    EXPECT_EQ(config.styleInstruction(u"com.apple.mail"_s), u"second"_s);
    EXPECT_EQ(config.styleInstruction(u"com.apple.mailer"_s), u"second"_s);
    EXPECT_EQ(config.styleInstruction(u"com.apple.Notes"_s), u"first"_s);
    EXPECT_EQ(config.styleInstruction(u"org.gnome.Terminal"_s), std::nullopt);
    EXPECT_EQ(config.styleInstruction(u"com.appl"_s), std::nullopt);
    EXPECT_EQ(config.styleInstruction(std::nullopt), std::nullopt);

    config.appRules.append({u""_s, u"anything"_s});
    EXPECT_EQ(config.styleInstruction(u"org.gnome.Terminal"_s), u"anything"_s);
    EXPECT_EQ(config.styleInstruction(u""_s), u"anything"_s);
    EXPECT_EQ(config.styleInstruction(std::nullopt), std::nullopt);
}

TEST(ConfigTest, FormatterTimeoutCeiling) {
    struct Case {
        int timeout, base, ceiling;
    };
    const Case cases[] = {
        {0, 100, 100},       {-5, 2, 6},        {0, 99999, 15000}, {2500, 1, 15000},
        {15000, 1, 15000},   {20000, 1, 15000}, {250, 100, 1500},  {250, 4000, 4000},
        {250, 99999, 15000}, {2499, 0, 14994},  {1000, -7, 6000},
    };
    for (const Case& testCase : cases) {
        Config config;
        config.formatterTimeoutMS = testCase.timeout;
        EXPECT_EQ(config.formatterTimeoutCeiling(testCase.base), testCase.ceiling)
            << testCase.timeout << " / " << testCase.base;
    }
}

} // namespace
} // namespace quovant
