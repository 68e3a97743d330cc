// What the profile form offers: the languages of communication, the suggested time zones (any
// other text may be typed) and the preference questions.
import type { ProfileKey } from "./profile-store";

export const LANGUAGES: [string, string][] = [
  ["", "Не указан"],
  ["ru", "Русский"],
  ["en", "English"],
  ["de", "Deutsch"],
  ["fr", "Français"],
  ["es", "Español"],
  ["zh", "中文"],
  ["ja", "日本語"],
];

export const TIME_ZONES = [
  "UTC", "Europe/Moscow", "Europe/Kaliningrad", "Europe/Samara", "Europe/Yekaterinburg", "Asia/Omsk",
  "Asia/Krasnoyarsk", "Asia/Irkutsk", "Asia/Yakutsk", "Asia/Vladivostok", "Asia/Magadan", "Asia/Kamchatka",
  "Asia/Anadyr", "Asia/Almaty", "Asia/Tashkent", "Asia/Tbilisi", "Asia/Yerevan", "Asia/Baku", "Europe/Kyiv",
  "Europe/Minsk", "Europe/London", "Europe/Berlin", "Europe/Paris", "Europe/Madrid", "Europe/Rome",
  "Europe/Amsterdam", "Europe/Warsaw", "Europe/Istanbul", "America/New_York", "America/Chicago", "America/Denver",
  "America/Los_Angeles", "America/Toronto", "America/Sao_Paulo", "Asia/Dubai", "Asia/Tokyo", "Asia/Shanghai",
  "Asia/Singapore", "Asia/Kolkata", "Asia/Bangkok", "Australia/Sydney", "Australia/Melbourne",
];

export const QUESTIONS: [ProfileKey, string, string][] = [
  ["tech_level", "Ваш уровень технической подготовки?", "Например: опытный разработчик, 5 лет в backend-разработке..."],
  ["answer_preference", "Как вы предпочитаете получать ответы?", "Например: кратко и по делу, с примерами кода, с пояснениями..."],
  ["main_tasks", "Для каких задач вы используете агента?", "Например: написание кода, анализ данных, помощь с документацией..."],
  ["irritants", "Что вас раздражает в общении с ИИ?", "Например: длинные вступления, излишняя вежливость..."],
  ["preferences", "Особые предпочтения или ограничения?", "Например: отвечать только на русском, не использовать определённые термины..."],
];
