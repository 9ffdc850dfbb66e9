// The UI's languages and their texts (i18next), with the reading direction
// of each.
import i18n from "i18next";
import LanguageDetector from "i18next-browser-languagedetector";
import { initReactI18next } from "react-i18next";

export const LANGUAGES = [
  { code: "en", label: "English", native: "English", flag: "🇺🇸", dir: "ltr" },
  { code: "ko", label: "Korean", native: "한국어", flag: "🇰🇷", dir: "ltr" },
  { code: "ja", label: "Japanese", native: "日本語", flag: "🇯🇵", dir: "ltr" },
  { code: "ar", label: "Arabic", native: "العربية", flag: "🇸🇦", dir: "rtl" },
  { code: "hi", label: "Hindi", native: "हिन्दी", flag: "🇮🇳", dir: "ltr" },
] as const;

type Ns = Record<string, string>;
const words = (keys: string, values: string): Ns => {
  const k = keys.split(","), v = values.split("|");
  return Object.fromEntries(k.map((key, i) => [key, v[i] ?? key]));
};
const K = {
  common: "loading,error,save,cancel,confirm,search,back,retry,close,yes,no",
  nav: "games,library,store,account,settings,dashboard,developer,exchange",
  auth: "login,logout,signIn,signUp,email,password,forgotPassword,noAccount",
  games: "play,download,install,update,uninstall,installed,notInstalled,allGames,searchGames,noGamesFound,free,reviews,size,version,developer,publisher,releaseDate",
  settings: "title,language,theme,themeLight,themeDark,themeSystem,downloadLocation,autoUpdate",
};
const res = (v: Record<keyof typeof K, string>) =>
  Object.fromEntries(Object.entries(K).map(([ns, keys]) => [ns, words(keys, v[ns as keyof typeof K])]));

const resources = {
  en: res({
    common: "Loading…|Error|Save|Cancel|Confirm|Search|Back|Retry|Close|Yes|No",
    nav: "Games|Library|Store|Account|Settings|Dashboard|Developer|Exchange",
    auth: "Log in|Log out|Sign In|Sign Up|Email|Password|Forgot password?|No account?",
    games: "Play|Download|Install|Update|Uninstall|Installed|Not installed|All games|Search games|No games found|Free|Reviews|Size|Version|Developer|Publisher|Release date",
    settings: "Settings|Language|Theme|Light|Dark|System|Download location|Auto update",
  }),
  ko: res({
    common: "로딩 중…|오류|저장|취소|확인|검색|뒤로|다시 시도|닫기|예|아니요",
    nav: "게임|라이브러리|스토어|계정|설정|대시보드|개발자|거래소",
    auth: "로그인|로그아웃|로그인|가입|이메일|비밀번호|비밀번호를 잊으셨나요?|계정이 없나요?",
    games: "플레이|다운로드|설치|업데이트|제거|설치됨|설치 안 됨|모든 게임|게임 검색|게임 없음|무료|리뷰|크기|버전|개발사|퍼블리셔|출시일",
    settings: "설정|언어|테마|라이트|다크|시스템|다운로드 위치|자동 업데이트",
  }),
  ja: res({
    common: "読み込み中…|エラー|保存|キャンセル|確認|検索|戻る|再試行|閉じる|はい|いいえ",
    nav: "ゲーム|ライブラリ|ストア|アカウント|設定|ダッシュボード|開発者|取引所",
    auth: "ログイン|ログアウト|サインイン|登録|メール|パスワード|パスワードをお忘れですか?|アカウントがありませんか?",
    games: "プレイ|ダウンロード|インストール|アップデート|アンインストール|インストール済み|未インストール|すべてのゲーム|ゲームを検索|ゲームがありません|無料|レビュー|サイズ|バージョン|開発元|パブリッシャー|発売日",
    settings: "設定|言語|テーマ|ライト|ダーク|システム|ダウンロード先|自動更新",
  }),
  ar: res({
    common: "جارٍ التحميل…|خطأ|حفظ|إلغاء|تأكيد|بحث|رجوع|إعادة المحاولة|إغلاق|نعم|لا",
    nav: "الألعاب|المكتبة|المتجر|الحساب|الإعدادات|لوحة التحكم|المطور|الصرافة",
    auth: "دخول|خروج|تسجيل الدخول|إنشاء حساب|البريد|كلمة المرور|نسيت كلمة المرور؟|لا حساب؟",
    games: "تشغيل|تنزيل|تثبيت|تحديث|إزالة|مثبتة|غير مثبتة|كل الألعاب|ابحث عن الألعاب|لا ألعاب|مجاني|مراجعات|الحجم|الإصدار|المطور|الناشر|تاريخ الإصدار",
    settings: "الإعدادات|اللغة|السمة|فاتح|داكن|النظام|مكان التنزيل|تحديث تلقائي",
  }),
  hi: res({
    common: "लोड हो रहा है…|त्रुटि|सहेजें|रद्द करें|पुष्टि करें|खोजें|वापस|फिर से|बंद करें|हाँ|नहीं",
    nav: "गेम्स|लाइब्रेरी|स्टोर|खाता|सेटिंग्स|डैशबोर्ड|डेवलपर|एक्सचेंज",
    auth: "लॉगिन|लॉगआउट|साइन इन|साइन अप|ईमेल|पासवर्ड|पासवर्ड भूल गए?|खाता नहीं?",
    games: "खेलें|डाउनलोड|इंस्टॉल|अपडेट|अनइंस्टॉल|इंस्टॉल है|इंस्टॉल नहीं|सभी गेम्स|गेम खोजें|कोई गेम नहीं|मुफ़्त|समीक्षाएँ|आकार|संस्करण|डेवलपर|प्रकाशक|रिलीज़ तिथि",
    settings: "सेटिंग्स|भाषा|थीम|लाइट|डार्क|सिस्टम|डाउनलोड स्थान|ऑटो अपडेट",
  }),
};

function applyDirection(code: string) {
  const lang = LANGUAGES.find((l) => l.code === code);
  document.documentElement.dir = lang?.dir ?? "ltr";
  document.documentElement.lang = code;
}

void i18n
  .use(LanguageDetector)
  .use(initReactI18next)
  .init({
    resources,
    fallbackLng: "en",
    supportedLngs: LANGUAGES.map((l) => l.code),
    ns: Object.keys(K),
    defaultNS: "common",
    detection: { order: ["localStorage", "navigator"], lookupLocalStorage: "orx-lang", caches: ["localStorage"] },
    interpolation: { escapeValue: false },
  });
applyDirection(i18n.resolvedLanguage ?? i18n.language ?? "en");
i18n.on("languageChanged", applyDirection);

export default i18n;
