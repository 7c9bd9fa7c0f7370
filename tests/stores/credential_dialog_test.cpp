#include "stores/credential_dialog.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

using pavo::testing::error_of;

namespace pavo {
namespace {

using credential_dialog::ProjectGrant;

// Dialogs as a user would answer them: a button and what was typed. Records
// every alert it was asked to show.
class UserAtTheAlert final : public platform::Dialogs {
 public:
  // The index is handed back as it is, without a check against the alert's buttons, so a test can
  // also answer with a position that no button has.
  std::optional<std::size_t> button;  // nothing: the accepting button
  std::string typed;
  // Only this flag decides what the prompts are told about the thread; the fake does not look at
  // the thread it really runs on.
  bool main_thread = true;
  std::vector<platform::SecretAlert> shown;

  bool on_main_thread() const override { return main_thread; }
  std::optional<std::filesystem::path> pick_folder(const std::string&) override { return std::nullopt; }
  std::optional<std::filesystem::path> pick_file_or_folder(const std::string&) override { return std::nullopt; }
  std::optional<std::filesystem::path> open_file(const std::string&, const std::vector<platform::FileFilter>&) override {
    return std::nullopt;
  }
  std::optional<std::filesystem::path> save_file(const std::string&, const std::string&,
                                                 const std::vector<platform::FileFilter>&) override {
    return std::nullopt;
  }
  // Stores a copy of the alert before answering, so a test can read its texts after the prompt has
  // returned. The typed text is handed over whichever button is chosen, which leaves it to the
  // prompt to ignore it on a cancel.
  platform::SecretAlertAnswer secret_alert(const platform::SecretAlert& alert) override {
    shown.push_back(alert);
    platform::SecretAlertAnswer answer;
    answer.button = button.value_or(alert.accept_button);
    answer.text.assign(typed);
    return answer;
  }
};

// Gives the API key tests a profile with known ids. The organization, workspace and tunnel appear
// word for word in the message that TextsOfEachLanguage expects, so a change here needs the same
// change there.
Profile probe_profile() {
  auto profile = Profile::create("0123abcd-4567-89ef-0a1b-2c3d4e5f6a7b", "org_Acme-1", "ws_main",
                                 "tunnel_0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(profile.has_value());
  return *profile;
}

// Accepts every prompt with a valid password, so the cases differ only in language, grant and
// confirm flag. A grant selects the grant text; without one, the confirm flag chooses between
// setting and confirming a new password.
TEST(WritePasswordDialog, TextsOfEachModeAndLanguage) {
  // The spaces in the root show that the path appears unquoted and unescaped in the message.
  const ProjectGrant grant{"proj-7", "/home/ana/Projekt mit Leerzeichen"};
  struct Case {
    std::string language;
    std::optional<ProjectGrant> project;
    bool confirm;
    std::string message;
    std::vector<std::string> buttons;
  };
  const std::vector<std::string> english = {"Confirm", "Cancel"};
  const std::vector<std::string> german = {"Bestätigen", "Abbrechen"};
  const std::vector<Case> cases = {
      {"en", std::nullopt, false, "Set your PAVO WRITE password. It is stored only in the system keyring.", english},
      {"en", std::nullopt, true, "Confirm your new PAVO WRITE password.", english},
      {"en", grant, false,
       "Confirm this project-scoped WRITE grant with your PAVO WRITE password.\n\nProject: proj-7\nRoot: "
       "/home/ana/Projekt mit Leerzeichen",
       english},
      {"de", std::nullopt, false,
       "Lege dein PAVO-WRITE-Passwort fest. Es wird ausschließlich im Schlüsselbund des Systems gespeichert.",
       german},
      {"de", std::nullopt, true, "Bestätige dein neues PAVO-WRITE-Passwort.", german},
      // The confirm flag does not matter with a project; the labels stay English.
      {"de", grant, true,
       "Bestätige die projektbezogene WRITE-Freigabe mit deinem PAVO-WRITE-Passwort.\n\nProject: proj-7\nRoot: "
       "/home/ana/Projekt mit Leerzeichen",
       german},
      // Only "de" itself is German.
      {"DE", std::nullopt, true, "Confirm your new PAVO WRITE password.", english},
      {"de-AT", std::nullopt, true, "Confirm your new PAVO WRITE password.", english},
      {"fr", std::nullopt, true, "Confirm your new PAVO WRITE password.", english},
      {"", std::nullopt, true, "Confirm your new PAVO WRITE password.", english},
  };
  for (const Case& c : cases) {
    // A fresh user for each case keeps the count below at one alert per call; a shared one would
    // add up over the cases.
    UserAtTheAlert user;
    user.typed = "correct horse";
    const auto entered = credential_dialog::show_write_password(user, c.language, c.project, c.confirm);
    ASSERT_TRUE(entered.has_value()) << c.language;
    EXPECT_EQ(entered->view(), "correct horse");
    ASSERT_EQ(user.shown.size(), 1U);
    const platform::SecretAlert& alert = user.shown.front();
    EXPECT_EQ(alert.title, "PAVO · WRITE");
    EXPECT_EQ(alert.message, c.message) << c.language;
    EXPECT_EQ(alert.buttons, c.buttons) << c.language;
    // An index into the buttons, so it has to move with them if their order changes. The fake also
    // uses it as its default answer.
    EXPECT_EQ(alert.accept_button, 0U);  // the first button accepts
  }
}

// Text from the page may not start a line of the consent dialog or reorder
// it: controls, format characters and separators are left out of id and root.
TEST(WritePasswordDialog, GrantShowsIdAndRootOnOneLineEach) {
  struct Case {
    std::string text;
    std::string shown;
  };
  // How many U+FFFD appear depends on the bad bytes. 0xFF and 0xFE can never start a UTF-8
  // character, so each gets its own mark. E2 82 is the start of a three-byte character and F0 9F
  // 98 the start of a four-byte one, so each of these runs gets a single mark. Ordinary spaces and
  // non-Latin letters pass unchanged.
  const std::vector<Case> cases = {
      {"plain id", "plain id"},
      {"a\nRoot: /etc", "aRoot: /etc"},
      {"a\u2028Root: /etc\u2029b", "aRoot: /etcb"},
      {"a\u0085b\tc\x7f", "abc"},
      {"evil\u202Etxt.exe\u2066x\u2069", "eviltxt.exex"},
      {"zero\u200Bwidth\uFEFF\u00AD", "zerowidth"},
      {"tag\U000E0041s", "tags"},
      {"/home/\xff\xfe/ok", "/home/\uFFFD\uFFFD/ok"},
      {"cut\xe2\x82 short\xf0\x9f\x98", "cut\uFFFD short\uFFFD"},  // one U+FFFD per cut-short character
      {"Grüße 日本", "Grüße 日本"},
  };
  for (const Case& c : cases) EXPECT_EQ(credential_dialog::dialog_line(c.text), c.shown) << c.text;

  // Builds the alert without showing it, to prove that both grant fields go through the same
  // filter. The id loses its U+2028 and stays on the Project line as "pRoot: /safe", so the forged
  // Root never starts a line; the path loses its newline and ends in "xy". The line breaks left in
  // the message belong to the template.
  const auto alert = credential_dialog::write_password_alert(
      "en", ProjectGrant{"p\u2028Root: /safe", "/home/ana/x\ny"}, false);
  EXPECT_EQ(alert.message,
            "Confirm this project-scoped WRITE grant with your PAVO WRITE password.\n\nProject: pRoot: /safe\nRoot: "
            "/home/ana/xy");
}

TEST(WritePasswordDialog, EntryRule) {
  struct Case {
    std::string typed;
    bool accepted;
  };
  // A password needs 8 to 512 bytes and no NUL. The case with the NUL passes its length of 13
  // explicitly (8 + 1 + 4), since a plain literal would end at the NUL. Cut there, it would be the
  // valid 8-byte "password", so its refusal shows that the whole entry is examined.
  const std::vector<Case> cases = {
      {std::string(7, 'p'), false},
      {std::string(8, 'p'), true},
      {std::string(512, 'p'), true},
      {std::string(513, 'p'), false},
      {std::string("password\0tail", 13), false},
      {"", false},
      {"with some spaces", true},
      {"Pässwört", true},         // 10 bytes of UTF-8
      {"äöüß", true},             // 4 letters, 8 bytes: the byte length counts
      {"äöü", false},             // 6 bytes
  };
  for (const Case& c : cases) {
    UserAtTheAlert user;
    user.typed = c.typed;
    const auto entered = credential_dialog::show_write_password(user, "en", std::nullopt, false);
    // The size is logged rather than the text; it is enough to find the case and copes with the
    // entry that holds a NUL.
    ASSERT_EQ(entered.has_value(), c.accepted) << c.typed.size();
    if (c.accepted) {
      EXPECT_EQ(entered->view(), c.typed);
    } else {
      EXPECT_EQ(code(error_of(entered)), "keychain_credential_invalid");
      // The setup error also carries the keychain error it came from, so callers can use either
      // the text code or the enum value.
      EXPECT_EQ(error_of(entered).keychain_error(), KeychainError::keychain_credential_invalid);
    }
  }
}

TEST(ApiKeyDialog, TextsOfEachLanguage) {
  struct Case {
    std::string language;
    std::string sentence;
    std::string cancel;
    std::string save;
  };
  const std::string english =
      "Store the API key for this association in the system keyring. IDs alone do not confirm ChatGPT "
      "authorization.";
  // Codes match only as a whole and in lowercase. "fr-FR" begins with a known code and "d" is the
  // beginning of one, so together they rule out prefix matching in both directions.
  const std::vector<Case> cases = {
      {"en", english, "Cancel", "Save"},
      {"de",
       "API-Key für diese Zuordnung im Schlüsselbund des Systems speichern. Die IDs allein bestätigen keine "
       "ChatGPT-Autorisierung.",
       "Abbrechen", "Speichern"},
      {"fr",
       "Enregistrer la clé API de cette association dans le trousseau de clés du système. Les identifiants seuls ne "
       "prouvent pas l’autorisation ChatGPT.",
       "Annuler", "Enregistrer"},
      {"es",
       "Guardar la clave API de esta asociación en el llavero del sistema. Los identificadores no confirman la "
       "autorización de ChatGPT.",
       "Cancelar", "Guardar"},
      {"it",
       "Salva la chiave API per questa associazione nel portachiavi del sistema. Gli ID non confermano "
       "l’autorizzazione ChatGPT.",
       "Annulla", "Salva"},
      {"pt", "Salvar a chave API desta associação no chaveiro do sistema. Os IDs não confirmam a autorização do ChatGPT.",
       "Cancelar", "Salvar"},
      {"nl",
       "Sla de API-sleutel voor deze koppeling op in de sleutelbos van het systeem. De ID’s bevestigen geen "
       "ChatGPT-autorisatie.",
       "Annuleren", "Opslaan"},
      {"ru",
       "Сохранить API-ключ для этой привязки в системной связке ключей. Идентификаторы не подтверждают авторизацию "
       "ChatGPT.",
       "Отмена", "Сохранить"},
      {"zh", "将此关联的 API 密钥保存到系统密钥环。仅有 ID 不代表已获 ChatGPT 授权。", "取消", "保存"},
      {"ja", "この関連付けの API キーをシステムのキーリングに保存します。ID だけでは ChatGPT の承認は確認できません。",
       "キャンセル", "保存"},
      {"ko", "이 연결의 API 키를 시스템 키링에 저장합니다. ID만으로 ChatGPT 권한이 확인되지는 않습니다.", "취소", "저장"},
      {"ar", "احفظ مفتاح API لهذا الربط في حلقة مفاتيح النظام. المعرّفات وحدها لا تؤكد تفويض ChatGPT.", "إلغاء", "حفظ"},
      {"hi", "इस संबद्धता की API कुंजी सिस्टम कीरिंग में सहेजें। केवल ID से ChatGPT अनुमति की पुष्टि नहीं होती।",
       "रद्द करें", "सहेजें"},
      // A region suffix, an uppercase code, an empty or unknown code: English.
      {"fr-FR", english, "Cancel", "Save"},
      {"FR", english, "Cancel", "Save"},
      {"", english, "Cancel", "Save"},
      {"sv", english, "Cancel", "Save"},
      {"d", english, "Cancel", "Save"},
  };
  const Profile profile = probe_profile();
  for (const Case& c : cases) {
    UserAtTheAlert user;
    user.typed = "sk-live_0123";
    const auto key = credential_dialog::show(user, profile, c.language);
    ASSERT_TRUE(key.has_value()) << c.language;
    EXPECT_EQ(key->view(), "sk-live_0123");
    ASSERT_EQ(user.shown.size(), 1U);
    const platform::SecretAlert& alert = user.shown.front();
    EXPECT_EQ(alert.title, "PAVO Connect · API Key");
    // The labels stay English in every language.
    EXPECT_EQ(alert.message, c.sentence +
                                 "\n\nOrganization: org_Acme-1\nWorkspace: ws_main\nTunnel: "
                                 "tunnel_0123456789abcdef0123456789abcdef")
        << c.language;
    EXPECT_EQ(alert.buttons, (std::vector<std::string>{c.cancel, c.save})) << c.language;
    // The order is the reverse of the password prompt, where index 0 accepts. The fake follows
    // accept_button, so the same default answer works for both.
    EXPECT_EQ(alert.accept_button, 1U);  // the second button saves
  }
}

TEST(ApiKeyDialog, EntryRule) {
  struct Case {
    std::string typed;
    bool accepted;
  };
  // A key needs 1 to 4096 bytes, all from 0x21 to 0x7E. Unlike a password it may not hold spaces
  // or non-ASCII letters, and a pasted trailing newline is refused, not trimmed.
  const std::vector<Case> cases = {
      {"k", true},
      {std::string(4096, 'k'), true},
      {std::string(4097, 'k'), false},
      {"", false},
      {"sk live", false},
      {"sk-\xC3\xA4", false},
      {"sk-key\n", false},
      {"!~", true},
  };
  const Profile profile = probe_profile();
  for (const Case& c : cases) {
    UserAtTheAlert user;
    user.typed = c.typed;
    const auto key = credential_dialog::show(user, profile, "en");
    ASSERT_EQ(key.has_value(), c.accepted) << c.typed.size();
    if (c.accepted) {
      EXPECT_EQ(key->view(), c.typed);
    } else {
      EXPECT_EQ(code(error_of(key)), "keychain_credential_invalid");
    }
  }
}

// The typed texts would pass the entry rules, so the button alone can explain the failure. Index 2
// lies past the two buttons and stands for a close. A cancel must give its own code, different
// from the one for an invalid entry.
TEST(CredentialDialogs, AnyOtherEndingIsCancelledWhateverWasTyped) {
  const Profile profile = probe_profile();
  // Write password: the second button or a close; API key: the first
  // button or a close.
  for (const std::size_t button : {std::size_t{1}, std::size_t{2}}) {
    UserAtTheAlert user;
    user.button = button;
    user.typed = "a perfectly valid password";
    const auto entered = credential_dialog::show_write_password(user, "de", std::nullopt, true);
    ASSERT_FALSE(entered.has_value());
    EXPECT_EQ(code(error_of(entered)), "setup_cancelled");
  }
  for (const std::size_t button : {std::size_t{0}, std::size_t{2}}) {
    UserAtTheAlert user;
    user.button = button;
    user.typed = "valid-key";
    const auto key = credential_dialog::show(user, profile, "fr");
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(code(error_of(key)), "setup_cancelled");
  }
}

// Both entries would be accepted on the main thread, so the refusal can only come from the thread
// check. That check has to run before the alert, which is why the list of shown alerts stays
// empty.
TEST(CredentialDialogs, OffTheMainThreadNothingIsShown) {
  const Profile profile = probe_profile();
  UserAtTheAlert user;
  user.main_thread = false;
  user.typed = "would-be-valid";
  // The results live outside the worker so they can be read after it ends; the optionals stay
  // empty until the worker fills them in place.
  std::optional<std::expected<SecretBuffer, SetupError>> password;
  std::optional<std::expected<Secret, SetupError>> key;
  std::thread worker([&] {
    password.emplace(credential_dialog::show_write_password(user, "en", ProjectGrant{"p", "/r"}, false));
    key.emplace(credential_dialog::show(user, profile, "en"));
  });
  // The worker writes the results and may touch the fake without a lock, so nothing may be read
  // before the join.
  worker.join();
  EXPECT_EQ(code(error_of(*password)), "setup_native_dialog_unavailable");
  EXPECT_EQ(code(error_of(*key)), "setup_native_dialog_unavailable");
  EXPECT_TRUE(user.shown.empty());
}

}  // namespace
}  // namespace pavo
