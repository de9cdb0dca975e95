#include "settings/config.h"
#include "loopback/local_service_endpoint.h"
#include "settings/log.h"
#include "settings/paths.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonValue>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace Qt::StringLiterals;

namespace quovant {
namespace {

using testing::permissions;
using testing::ScopedUmask;
using testing::readFile;
using testing::writeFile;

Config decoded(const QByteArray& json) {
    const auto config = Config::decode(json);
    EXPECT_TRUE(config.has_value()) << json.constData();
    return config.value_or(Config{});
}

TEST(ConfigTest, EmptyObjectGivesTheDocumentedDefaults) {
    const Config config = decoded("{}");
    EXPECT_EQ(config, Config{});
    EXPECT_EQ(config.toJson().size(), 25); // both optional keys absent
    EXPECT_EQ(config.toJson().value(u"ollamaEndpoint"_s), u"http://127.0.0.1:11434"_s);
    EXPECT_EQ(config.toJson().value(u"whisperEndpoint"_s), u"http://127.0.0.1:8080"_s);
    EXPECT_EQ(config.toJson().value(u"promptKey"_s), u"fn"_s);
    EXPECT_EQ(config.appRules, Config::defaultAppRules());
}

// Each row: a settings file, one key, and what that key decodes to.
TEST(ConfigTest, EachKeyFallsBackOnItsOwn) {
    struct Case {
        const char* json;
        const char* key;
        QJsonValue expected;
    };
    const Case cases[] = {
        {R"({"formatterTimeoutMS": 10})", "formatterTimeoutMS", 250},
        {R"({"formatterTimeoutMS": "fast", "asr": "whisperServer"})", "formatterTimeoutMS", 2500},
        {R"({"formatterTimeoutMS": "fast", "asr": "whisperServer"})", "asr", u"whisperServer"_s},
        // A number no double can hold costs only its own key, wherever it is.
        {R"({"formatterTimeoutMS": 1e400, "asr": "whisperServer"})", "formatterTimeoutMS", 2500},
        {R"({"formatterTimeoutMS": 1e400, "asr": "whisperServer"})", "asr", u"whisperServer"_s},
        {R"({"unknownKey": [-1E+999, {"x": 1e400}], "ollamaModel": "m\" 1e400"})", "ollamaModel",
         u"m\" 1e400"_s},
        {R"({"unknownKey": 1e400, "formatterTimeoutMS": 1e-400})", "formatterTimeoutMS", 2500},
        // Huge numbers saturate instead of wrapping into the other end of the range.
        {R"({"formatterTimeoutMS": 9999999999999999999})", "formatterTimeoutMS", 15000},
        {R"({"maximumRecordingSeconds": -1e300})", "maximumRecordingSeconds", 60},
        {R"({"guardMinWordsForLLM": 4294967298})", "guardMinWordsForLLM", INT_MAX},
        {R"({"formatterTimeoutMS": 2500.5})", "formatterTimeoutMS", 2500},
        {R"({"maximumRecordingSeconds": 1000})", "maximumRecordingSeconds", 300},
        {R"({"asr": "dragon", "formatter": "ollama"})", "asr", u"appleSpeech"_s},
        {R"({"asr": "dragon", "formatter": "ollama"})", "formatter", u"ollama"_s},
        {R"({"playSounds": 0})", "playSounds", true},
        {R"({"showOverlay": "false", "launchAtLogin": true})", "launchAtLogin", true},
        {R"({"ollamaModel": ""})", "ollamaModel", u""_s},
        {R"({"locale": 7})", "locale", u"en-US"_s},
        {R"({"guardMinContentRetention": "0.9"})", "guardMinContentRetention", 0.6},
        {R"({"guardMinWordsForLLM": -5})", "guardMinWordsForLLM", -5},
        {R"({"pinnedRepositoryPath": null})", "pinnedRepositoryPath", QJsonValue::Undefined},
        {R"({"pinnedRepositoryPath": ""})", "pinnedRepositoryPath", u""_s},
        {R"({"captureCommand": ["arecord", 5]})", "captureCommand", QJsonValue::Undefined},
        {R"({"captureCommand": ["parec"]})", "captureCommand", QJsonArray{u"parec"_s}},
        {R"({"locale": [[[[[[[[[[[[[["x"]]]]]]]]]]]]]], "retainHistory": true})", "retainHistory",
         true},
        {R"({"appRules": []})", "appRules", QJsonArray{}},
    };
    for (const Case& row : cases) {
        EXPECT_EQ(decoded(row.json).toJson().value(QString::fromUtf8(row.key)), row.expected)
            << row.json << " -> " << row.key;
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
        {R"({"pushToTalkKey": "rightCommand", "editKey": "rightCommand",
             "promptKey": "rightCommand"})",
         K::rightCommand, K::rightOption, K::fn},
        {R"({"pushToTalkKey": "fn", "editKey": "rightOption", "promptKey": "fn"})", K::fn,
         K::rightOption, K::rightCommand},
    };
    for (const Case& row : cases) {
        const Config config = decoded(row.json);
        EXPECT_EQ(config.pushToTalkKey, row.push) << row.json;
        EXPECT_EQ(config.editKey, row.edit) << row.json;
        EXPECT_EQ(config.promptKey, row.prompt) << row.json;
    }
}

TEST(ConfigTest, EndpointsOffTheLoopbackInterfaceAreReplaced) {
    const QString fallback = u"http://127.0.0.1:11434"_s;
    const std::pair<QString, QString> cases[] = {
        {u"http://192.168.1.20:11434"_s, fallback},
        {u"http://localhost.example.com/"_s, fallback},
        {u"http://user@localhost:11434"_s, fallback},
        {u"http://user:secret@127.0.0.1"_s, fallback},
        {u"http://@localhost:11434"_s, fallback},
        {u"ftp://127.0.0.1:11434"_s, fallback},
        {u"not a url"_s, fallback},
        {u""_s, fallback},
        {u"https://LOCALHOST:4443"_s, u"https://localhost:4443"_s},
        {u"http://[::1]:9000/api"_s, u"http://[::1]:9000/api"_s},
        {u"http://127.0.0.1:11434/"_s, u"http://127.0.0.1:11434/"_s},
    };
    for (const auto& [given, stored] : cases) {
        EXPECT_EQ(Config::fromJson({{u"ollamaEndpoint"_s, given}}).ollamaEndpoint, stored)
            << given.toStdString();
    }
    EXPECT_EQ(decoded(R"({"whisperEndpoint": 8080})").whisperEndpoint, u"http://127.0.0.1:8080"_s);
    EXPECT_FALSE(LocalServiceEndpoint::isAllowed(QUrl(u"http://127.0.0.2"_s)));
    EXPECT_FALSE(LocalServiceEndpoint::isAllowed(QUrl(u"ws://localhost"_s)));
}

TEST(ConfigTest, OneBadAppRuleRestoresTheDefaultRules) {
    for (const char* json :
         {R"({"appRules": [{"bundleIDPrefix": "a", "styleInstruction": "b"},
                           {"bundleIDPrefix": "c"}]})",
          R"({"appRules": ["a"]})", R"({"appRules": {"bundleIDPrefix": "a"}})"}) {
        EXPECT_EQ(decoded(json).appRules, Config::defaultAppRules()) << json;
    }
}

TEST(ConfigTest, DefaultStylesApplyToLinuxWindowsAndStoredRulesStayAsWritten) {
    const struct {
        const char* identifier;
        const char* styleWord; // nullptr: no style
    } cases[] = {
        {"org.gnome.Terminal", "commands"}, {"kitty", "commands"},    {"XTerm", "commands"},
        {"jetbrains-pycharm", "identifiers"}, {"Code", "identifiers"}, {"thunderbird", "email"},
        {"org.gnome.Evolution", "email"},   {"Slack", "team-chat"},   {"Signal", "text message"},
        {"firefox", nullptr},               {"com.apple.Terminal", nullptr},
    };
    const Config config;
    for (const auto& c : cases) {
        const auto style = config.styleInstruction(QString::fromUtf8(c.identifier));
        if (c.styleWord == nullptr) {
            EXPECT_EQ(style, std::nullopt) << c.identifier;
        } else {
            ASSERT_TRUE(style.has_value()) << c.identifier;
            EXPECT_TRUE(style->contains(QString::fromUtf8(c.styleWord))) << c.identifier;
        }
    }
    const Config stored = decoded(
        R"({"appRules": [{"bundleIDPrefix": "com.apple.Terminal", "styleInstruction": "x"}]})");
    EXPECT_EQ(stored.appRules, (QList<AppRule>{{u"com.apple.Terminal"_s, u"x"_s}}));
}

TEST(ConfigTest, OnlyAJsonObjectDecodes) {
    for (const QByteArray& bytes :
         {QByteArray("[]"), QByteArray("null"), QByteArray(""), QByteArray("{\"a\": 1e400 x}"),
          QByteArray("\x00\xff\xfe{}", 5), QByteArray(5000, '[') + QByteArray(5000, ']')}) {
        EXPECT_FALSE(Config::decode(bytes).has_value()) << bytes.left(20).toHex().constData();
    }
}

TEST(ConfigTest, SavedFileIsSortedIndentedPrivateAndRoundTrips) {
    ScopedUmask open(0);
    QTemporaryDir dir;
    const QString path = dir.filePath(u"nested/config.json"_s);
    Config config;
    config.pushToTalkKey = PushToTalkKey::fn;
    config.editKey = PushToTalkKey::rightOption;
    config.promptKey = PushToTalkKey::rightCommand;
    config.pinnedRepositoryPath = u"/home/ana/src/ünï"_s;
    config.captureCommand = QStringList{u"parec"_s, u"--raw"_s};
    config.guardMinContentRetention = 0.1 + 0.2;
    config.appRules = {{u""_s, u"Always terse."_s}};
    config.save(path);

    EXPECT_EQ(permissions(path), 0600);
    const QByteArray text = readFile(path);
    EXPECT_EQ(Config::decode(text), config);
    QStringList keys; // top-level keys sit at exactly one level of indentation
    for (const QByteArray& line : text.split('\n')) {
        if (line.startsWith("    \"") && !line.startsWith("     ")) {
            keys.append(QString::fromUtf8(line.mid(5, line.indexOf('"', 5) - 5)));
        }
    }
    ASSERT_EQ(keys.size(), 27);
    QStringList sorted = keys;
    sorted.sort();
    EXPECT_EQ(keys, sorted);
    // Nothing of the atomic write is left behind.
    EXPECT_EQ(QDir(dir.filePath(u"nested"_s))
                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{u"config.json"_s});
}

TEST(ConfigTest, MissingFileIsCreatedAndValidFileIsLeftAsWritten) {
    ScopedUmask open(0);
    QTemporaryDir dir;
    const QString path = dir.filePath(u"config.json"_s);
    EXPECT_EQ(Config::load(path), Config{});
    EXPECT_EQ(Config::decode(readFile(path)), Config{});
    EXPECT_EQ(permissions(path), 0600);

    const QByteArray original = R"({"asr":"whisperServer","unknownKey":[1,2]})";
    writeFile(path, original);
    EXPECT_EQ(Config::load(path).asr, AsrKind::whisperServer);
    EXPECT_EQ(readFile(path), original);

    // A dangling link is not damage: it stays, and nothing is written through it.
    QFile::remove(path);
    const QString target = dir.filePath(u"target.json"_s);
    ASSERT_TRUE(QFile::link(target, path));
    EXPECT_EQ(Config::load(path), Config{});
    EXPECT_TRUE(QFileInfo(path).isSymLink());
    EXPECT_FALSE(QFileInfo::exists(target));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(u"config.invalid.json"_s)));
}

QByteArray logTail() {
    Log::flush();
    return readFile(Paths::root() + u"/quovant.log"_s).right(400);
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
        EXPECT_TRUE(logTail().contains("[WARN] Settings were invalid. Safe defaults were loaded "
                                       "and the original file was preserved as "
                                       "config.invalid.json.\n"));
    }
}

TEST(ConfigTest, NonRegularFilesInPlaceOfTheSettingsAreMovedAsideUnread) {
    QTemporaryDir dir;
    const QString path = dir.filePath(u"config.json"_s);
    QDir().mkpath(path);
    writeFile(path + u"/notes.txt"_s, "keep me");
    EXPECT_EQ(Config::load(path), Config{});
    EXPECT_EQ(readFile(dir.filePath(u"config.invalid.json/notes.txt"_s)), "keep me");
    EXPECT_EQ(Config::decode(readFile(path)), Config{});

    // Opening a FIFO for reading would wait for a writer forever.
    QDir(dir.filePath(u"config.invalid.json"_s)).removeRecursively();
    QFile::remove(path);
    ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    EXPECT_EQ(Config::load(path), Config{});
    struct stat info {};
    ::lstat(QFile::encodeName(dir.filePath(u"config.invalid.json"_s)).constData(), &info);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

TEST(ConfigTest, UnpreservableFileIsLeftAloneAndDefaultsStayInMemory) {
    QTemporaryDir dir;
    const QString path = dir.filePath(u"config.json"_s);
    writeFile(path, "{broken");
    QDir().mkpath(dir.filePath(u"config.invalid.json"_s)); // a folder is never deleted
    writeFile(dir.filePath(u"config.invalid.json/other"_s), "x");

    EXPECT_EQ(Config::load(path), Config{});
    EXPECT_EQ(readFile(path), "{broken");
    EXPECT_EQ(readFile(dir.filePath(u"config.invalid.json/other"_s)), "x");
    EXPECT_TRUE(logTail().contains("[ERROR] Settings were invalid and could not be preserved; "
                                   "using safe in-memory defaults.\n"));
}

TEST(ConfigTest, LongestMatchingPrefixChoosesTheStyle) {
    Config config;
    config.appRules = {{u"com.apple"_s, u"first"_s},
                       {u"com.apple.mail"_s, u"second"_s},
                       {u"com.apple.mail"_s, u"shadowed"_s}};
    EXPECT_EQ(config.styleInstruction(u"com.apple.mail"_s), u"second"_s);
    EXPECT_EQ(config.styleInstruction(u"com.apple.Notes"_s), u"first"_s);
    EXPECT_EQ(config.styleInstruction(u"com.Apple.Notes"_s), std::nullopt);
    EXPECT_EQ(config.styleInstruction(std::nullopt), std::nullopt);
    config.appRules.append({u""_s, u"anything"_s});
    EXPECT_EQ(config.styleInstruction(u"org.gnome.Terminal"_s), u"anything"_s);
    EXPECT_EQ(config.styleInstruction(std::nullopt), std::nullopt);
}

TEST(ConfigTest, FormatterTimeoutCeiling) {
    const std::array<int, 3> cases[] = {
        {0, 100, 100},     {-5, 2, 6},       {0, 99999, 15000}, {2500, 1, 15000},
        {20000, 1, 15000}, {250, 100, 1500}, {250, 4000, 4000}, {250, 99999, 15000},
        {2499, 0, 14994},  {1000, -7, 6000},
    };
    for (const auto& [timeout, base, ceiling] : cases) {
        Config config;
        config.formatterTimeoutMS = timeout;
        EXPECT_EQ(config.formatterTimeoutCeiling(base), ceiling) << timeout << " / " << base;
    }
}

} // namespace
} // namespace quovant
