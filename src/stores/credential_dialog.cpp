/*
 * Asks the user for a WRITE password or an API key in a native alert and turns the typed entry
 * into a checked secret or a `SetupError`. Both show functions take the same path: main-thread
 * check, alert built from constant text tables, `run_alert`, then the matching accept function.
 * Building the alert and judging the entry need no dialog, so those functions also work on their
 * own. The code keeps no state between calls; the entry is moved from step to step and wiped where
 * it is turned down.
 */
#include "stores/credential_dialog.h"

#include <array>
#include <utility>

#include "core/text.h"

namespace pavo::credential_dialog {
namespace {

constexpr std::string_view kWriteTitle = "PAVO · WRITE";
constexpr std::string_view kApiKeyTitle = "PAVO Connect · API Key";

// Both language tables fill this struct by position, so a field that is moved or inserted here
// must be moved in each table too. All members are the same type, and the compiler would not
// notice swapped texts.
struct WriteTexts {
  std::string_view set;
  std::string_view confirm_new;
  std::string_view project_grant;
  std::string_view confirm;
  std::string_view cancel;
};

constexpr WriteTexts kWriteEnglish = {
    "Set your PAVO WRITE password. It is stored only in the system keyring.",
    "Confirm your new PAVO WRITE password.",
    "Confirm this project-scoped WRITE grant with your PAVO WRITE password.",
    "Confirm",
    "Cancel",
};

constexpr WriteTexts kWriteGerman = {
    "Lege dein PAVO-WRITE-Passwort fest. Es wird ausschließlich im Schlüsselbund des Systems gespeichert.",
    "Bestätige dein neues PAVO-WRITE-Passwort.",
    "Bestätige die projektbezogene WRITE-Freigabe mit deinem PAVO-WRITE-Passwort.",
    "Bestätigen",
    "Abbrechen",
};

struct ApiKeyTexts {
  std::string_view language;
  std::string_view sentence;
  std::string_view cancel;
  std::string_view save;
};

constexpr ApiKeyTexts kApiKeyEnglish = {
    "", "Store the API key for this association in the system keyring. IDs alone do not confirm ChatGPT authorization.",
    "Cancel", "Save"};

// Rows are positional: language code, sentence, cancel label, save label. The row count is part of
// the type, so another language needs a higher number as well as its row. English stays outside
// the table because it is the fallback, not a match.
constexpr std::array<ApiKeyTexts, 12> kApiKeyLanguages = {{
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
    {"pt",
     "Salvar a chave API desta associação no chaveiro do sistema. Os IDs não confirmam a autorização do ChatGPT.",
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
}};

// The returned reference points at one of the constant tables, so it stays valid after the call.
const ApiKeyTexts& api_key_texts(std::string_view language) {
  // Only a code that is exactly one of the table's selects its row: "de-CH",
  // "DE" and "" are English.
  for (const ApiKeyTexts& texts : kApiKeyLanguages) {
    if (language == texts.language) return texts;
  }
  return kApiKeyEnglish;
}

// Shows the alert and keeps the entry only when the accepting button ended
// it; the entry is wiped on every other path.
std::optional<SecretBuffer> run_alert(platform::Dialogs& dialogs, const platform::SecretAlert& alert) {
  platform::SecretAlertAnswer answer = dialogs.secret_alert(alert);
  // The index is compared with the alert's own `accept_button`, which lets one function serve both
  // dialogs although their accepting buttons stand at different positions.
  if (answer.button != alert.accept_button) {
    answer.text.wipe();
    return std::nullopt;
  }
  // The text is a member of a local, which a plain return would not move, hence the explicit move.
  return std::move(answer.text);
}

// Unicode's format characters (general category Cf) and the two separators
// (Zl, Zp), as closed ranges.
constexpr std::array<std::pair<char32_t, char32_t>, 23> kHiddenRanges = {{
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}, {0x0000, 0x001F},   {0x007F, 0x009F},
}};

// The scan is linear because the table is not sorted: the two control-character ranges, from
// U+0000 and U+007F, stand last. Both ends of a range count, so U+202E is hidden by the range
// 0x2028 to 0x202E.
bool hidden(char32_t c) {
  for (const auto& [first, last] : kHiddenRanges) {
    if (c >= first && c <= last) return true;
  }
  return false;
}

// Joins the payload bits of one UTF-8 sequence. It checks nothing: `text` must be well formed and
// hold `len` bytes from `i`, and any length other than 1 to 3 is read as four bytes. For example
// E2 80 AE gives 0x2000 | 0 | 0x2E = U+202E.
char32_t decode(std::string_view text, std::size_t i, std::size_t len) {
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[i + k])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

}  // namespace

std::string dialog_line(std::string_view raw) {
  // Repairing the text first is what meets the precondition of `decode`; the raw bytes may come
  // from anywhere.
  const std::string text = pavo::text::lossy_utf8(raw);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = pavo::text::utf8_sequence_length(text, i);
    // Hidden characters are dropped, not replaced by a space: "a", LF, "Root: b" becomes "aRoot:
    // b" on a single line.
    if (!hidden(decode(text, i, len))) out.append(text.substr(i, len));
    // The step covers the whole sequence even when it was dropped, so `i` always rests on a
    // character boundary.
    i += len;
  }
  return out;
}

platform::SecretAlert write_password_alert(std::string_view language, const std::optional<ProjectGrant>& project,
                                           bool confirm) {
  // Only the exact code "de" selects German; every other value gets English. The "Project:" and
  // "Root:" labels below are the same in both languages.
  const WriteTexts& texts = language == "de" ? kWriteGerman : kWriteEnglish;
  std::string message;
  if (project) {
    message.append(texts.project_grant);
    // Since `dialog_line` removes line breaks from both values, the breaks in the finished message
    // are just the ones written here.
    message.append("\n\nProject: ").append(dialog_line(project->project_id));
    message.append("\nRoot: ").append(dialog_line(project->root));
  } else {
    message.append(confirm ? texts.confirm_new : texts.set);
  }
  platform::SecretAlert alert;
  alert.title = std::string(kWriteTitle);
  alert.message = std::move(message);
  // The button order and `accept_button` belong together: index 0 is the confirming label.
  // Swapping the labels alone would make "Cancel" hand over the entry.
  alert.buttons = {std::string(texts.confirm), std::string(texts.cancel)};
  alert.accept_button = 0;
  return alert;
}

platform::SecretAlert api_key_alert(const Profile& profile, std::string_view language) {
  const ApiKeyTexts& texts = api_key_texts(language);
  std::string message(texts.sentence);
  message.append("\n\nOrganization: ").append(profile.organization_id);
  message.append("\nWorkspace: ").append(profile.workspace_id);
  message.append("\nTunnel: ").append(profile.tunnel_id);
  platform::SecretAlert alert;
  alert.title = std::string(kApiKeyTitle);
  alert.message = std::move(message);
  // The order is the reverse of the write-password alert: cancel stands first, so the accepting
  // index is 1.
  alert.buttons = {std::string(texts.cancel), std::string(texts.save)};
  alert.accept_button = 1;
  return alert;
}

std::expected<SecretBuffer, SetupError> accept_write_password(SecretBuffer&& entry) {
  const std::string_view bytes = entry.view();
  // Limits are inclusive and count bytes, not characters: four "ä" are 8 bytes in UTF-8 and pass,
  // while seven ASCII letters fail. `bytes` only views `entry`, so it must not be used after the
  // wipe or the move.
  if (bytes.size() < kWritePasswordMinBytes || bytes.size() > kWritePasswordMaxBytes ||
      bytes.find('\0') != std::string_view::npos) {
    entry.wipe();
    return std::unexpected(SetupError::keychain(KeychainError::keychain_credential_invalid));
  }
  return std::move(entry);
}

std::expected<Secret, SetupError> accept_api_key(SecretBuffer&& entry) {
  // The rule for an API key lives in `Secret::from_buffer`, which takes over the buffer; its error
  // code is passed on unchanged inside the `SetupError`.
  auto secret = Secret::from_buffer(std::move(entry));
  if (!secret) return std::unexpected(SetupError::keychain(secret.error()));
  return std::move(*secret);
}

std::expected<SecretBuffer, SetupError> show_write_password(platform::Dialogs& dialogs, std::string_view language,
                                                            const std::optional<ProjectGrant>& project,
                                                            bool confirm) {
  // This comes before the alert is built or shown, so a call from another thread has no visible
  // effect.
  if (!dialogs.on_main_thread()) return std::unexpected(SetupError::native_dialog_unavailable());
  auto entry = run_alert(dialogs, write_password_alert(language, project, confirm));
  if (!entry) return std::unexpected(SetupError::cancelled());
  // Confirming an empty field is not a cancel: its 0 bytes fail the length rule and answer
  // `keychain_credential_invalid`. The alert is not shown again; asking once more is up to the
  // caller.
  return accept_write_password(std::move(*entry));
}

std::expected<Secret, SetupError> show(platform::Dialogs& dialogs, const Profile& profile,
                                       std::string_view language) {
  if (!dialogs.on_main_thread()) return std::unexpected(SetupError::native_dialog_unavailable());
  // The alert names the organization, workspace and tunnel of `profile`, so the user can see which
  // association the key is for.
  auto entry = run_alert(dialogs, api_key_alert(profile, language));
  if (!entry) return std::unexpected(SetupError::cancelled());
  return accept_api_key(std::move(*entry));
}

}  // namespace pavo::credential_dialog
