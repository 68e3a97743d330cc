import { BrandIcon } from "../components/ui/BrandIcon";
import { useRoot } from "./context";

export function ConnectScreen() {
  const [s, store] = useRoot();
  const session = s.session;
  const waiting = session?.state === "connecting" && !s.otherServerChosen && !s.formTouched;
  const canSubmit = !s.submitting && s.serverURL !== "" && s.token !== "";

  return (
    <main className="connect">
      <div className="connect-card">
        <header className="connect-header">
          <BrandIcon size={44} />
          <div>
            <h1>Dozerezad Odududa</h1>
            <div className="muted">версия {s.version}</div>
          </div>
        </header>

        {!s.hosted && (
          <div className="notice-box" role="note">
            <strong>Desktop-среда недоступна</strong>
            <p>Страница открыта в обычном браузере, поэтому связи с программой нет: подключение и локальные инструменты не работают.</p>
            <p className="muted">
              Соберите Desktop-клиент (<code>scripts/build.sh</code>) и запустите <code>build/bin/dozerezad-odududa</code> — окно
              программы покажет эту страницу со всеми функциями.
            </p>
          </div>
        )}

        {waiting ? (
          <div className="connecting">
            <div className="connecting-line">
              <span className="spinner" aria-hidden="true" />
              <span>Подключение к {session?.server_url}…</span>
            </div>
            <button type="button" className="link-button" onClick={store.chooseOtherServer}>
              использовать другой сервер
            </button>
          </div>
        ) : (
          <form
            className="connect-form"
            aria-labelledby="connect-title"
            noValidate
            onFocus={store.touchForm}
            onSubmit={(e) => {
              e.preventDefault();
              if (canSubmit) void store.connect();
            }}
          >
            <h2 id="connect-title">Подключение к серверу</h2>
            <label className="field">
              <span>Адрес сервера</span>
              <input
                type="url"
                name="server"
                required
                placeholder="https://quillmere.example.com"
                value={s.serverURL}
                onChange={(e) => store.setServerURL(e.target.value)}
              />
            </label>
            <label className="field">
              <span>API-токен</span>
              <input
                type="password"
                name="token"
                required
                autoComplete="off"
                placeholder="API-токен (создаётся в веб-интерфейсе: Настройки → API-токены)"
                title="API-токен (создаётся в веб-интерфейсе: Настройки → API-токены)"
                value={s.token}
                onChange={(e) => store.setToken(e.target.value)}
              />
            </label>
            <button type="submit" className="button button-primary" disabled={!canSubmit}>
              {s.submitting ? "Подключение…" : "Подключиться"}
            </button>
            {session?.state === "error" && session.last_error !== "" && (
              <p className="error-text" role="alert">
                {session.last_error}
              </p>
            )}
          </form>
        )}

        {s.generalError !== "" && (
          <div className="error-box" role="alert">
            {s.generalError}
          </div>
        )}
      </div>
    </main>
  );
}
