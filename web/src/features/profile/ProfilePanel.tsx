import { useEffect, useId, useState, useSyncExternalStore } from "react";
import { ErrorNote } from "../../components/ui/ErrorNote";
import { api } from "../../lib/api/operations";
import { notifications } from "../../lib/notifications";
import { LANGUAGES, QUESTIONS, TIME_ZONES } from "./options";
import { PROFILE_KEYS, ProfileStore, type ProfileApi, type ProfileKey } from "./profile-store";
import "./profile.css";

const serverApi: ProfileApi = {
  get: () => api.profile.get(),
  update: (p) => api.profile.update(p),
};

// Each field's label, for naming the fields a save was refused for.
const LABELS: Record<ProfileKey, string> = {
  display_name: "Как вас называть?",
  email: "Email",
  language: "Язык общения",
  timezone: "Часовой пояс",
  ...(Object.fromEntries(QUESTIONS.map(([key, label]) => [key, label])) as Record<string, string>),
  profile_freeform: "О себе",
} as Record<ProfileKey, string>;

// What the user tells the agents about themselves. `onSaved` runs after every confirmed save.
export function ProfilePanel({ onSaved }: { onSaved?: () => void }) {
  const [store] = useState(() => new ProfileStore(serverApi, notifications, () => onSaved?.()));
  const s = useSyncExternalStore(store.subscribe, store.getState);
  const zones = useId();
  const errorIds = useId();

  useEffect(() => {
    void store.load();
  }, [store]);

  if (s.loading && !s.loaded) return <div className="panel-body muted">Загрузка…</div>;
  if (!s.loaded) {
    return (
      <div className="panel-body profile-failed">
        <div className="error-box" role="alert">{s.error}</div>
        <button type="button" className="button" onClick={() => void store.load()}>
          Повторить
        </button>
      </div>
    );
  }

  const p = s.profile;
  const bind = (key: ProfileKey) => ({
    value: p[key],
    onChange: (e: { target: { value: string } }) => store.setField(key, e.target.value),
    "aria-invalid": s.fieldErrors[key] !== undefined || undefined,
    "aria-describedby": s.fieldErrors[key] !== undefined ? `${errorIds}-${key}` : undefined,
  });
  // The server's word on a refused field, under the field.
  const refused = (key: ProfileKey) =>
    s.fieldErrors[key] !== undefined && (
      <span id={`${errorIds}-${key}`} className="profile-field-error">{s.fieldErrors[key]}</span>
    );
  const refusedNames = PROFILE_KEYS.filter((k) => s.fieldErrors[k] !== undefined).map((k) => LABELS[k]);

  return (
    <form
      className="panel-body profile-form"
      onSubmit={(e) => {
        e.preventDefault();
        void store.save();
      }}
    >
      <fieldset>
        <legend>Основное</legend>
        <div className="profile-grid">
          <label className="profile-field">
            <span>Как вас называть?</span>
            <input type="text" placeholder="Например: Алексей" {...bind("display_name")} />
            {refused("display_name")}
          </label>
          <label className="profile-field">
            <span>Email</span>
            <input type="email" placeholder="name@example.com" autoComplete="email" {...bind("email")} />
            {refused("email")}
          </label>
          <label className="profile-field">
            <span>Язык общения</span>
            <select {...bind("language")}>
              {LANGUAGES.map(([value, label]) => (
                <option key={value} value={value}>{label}</option>
              ))}
            </select>
            {refused("language")}
          </label>
          <label className="profile-field">
            <span>Часовой пояс</span>
            <input type="text" list={zones} placeholder="Например: Europe/Moscow" {...bind("timezone")} />
            <datalist id={zones}>
              {TIME_ZONES.map((z) => <option key={z} value={z} />)}
            </datalist>
            {refused("timezone")}
          </label>
        </div>
      </fieldset>

      <fieldset>
        <legend>Предпочтения</legend>
        {QUESTIONS.map(([key, label, placeholder]) => (
          <label key={key} className="profile-field">
            <span>{label}</span>
            <textarea rows={2} placeholder={placeholder} {...bind(key)} />
            {refused(key)}
          </label>
        ))}
      </fieldset>

      <fieldset>
        <legend>О себе</legend>
        <label className="profile-field">
          <span className="visually-hidden">О себе</span>
          <textarea
            rows={5}
            placeholder="Любая дополнительная информация, которую агент должен знать о вас..."
            {...bind("profile_freeform")}
          />
          {refused("profile_freeform")}
        </label>
      </fieldset>

      <div className="profile-save">
        {s.error !== "" && (
          <ErrorNote message={s.error + refusedNames.join()}>
            {s.error}
            {refusedNames.length > 0 && <div>Сервер не принял: {refusedNames.join(", ")}</div>}
          </ErrorNote>
        )}
        <div>
          <button type="submit" className="button button-primary" disabled={s.saving}>
            {s.saving ? "Сохранение…" : "Сохранить профиль"}
          </button>
        </div>
      </div>
    </form>
  );
}
