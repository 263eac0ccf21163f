// Sign-in with the hosted sign-in service, for hosted transcription. The client library is loaded
// only when the program was built with the service's key. The page runs outside a web site, so
// the client works in its native-application mode: instead of cookies it carries its client token
// in an Authorization header, which the shell keeps in the system's secret store between runs.

export function createSignin(plugin, onChange = () => {}) {
  let clerk = null;
  let loading = null;

  async function load() {
    const config = await plugin.initialize();
    const key = config && config.publishableKey;
    if (!key) throw new Error("sign-in is not configured in this build");
    const { Clerk } = await import("@clerk/clerk-js/no-rhc");
    const c = new Clerk(key);
    c.__internal_onBeforeRequest(async (request) => {
      request.credentials = "omit";
      if (request.url) request.url.searchParams.append("_is_native", "1");
      const header = await plugin.getClientAuthorizationHeader();
      const headers = new Headers(request.headers || {});
      if (header) headers.set("authorization", header);
      request.headers = headers;
    });
    c.__internal_onAfterResponse(async (_request, response) => {
      const header = response && response.headers && response.headers.get("authorization");
      if (header) await plugin.setClientAuthorizationHeader(header);
    });
    await c.load({ standardBrowser: false });
    c.addListener?.(() => onChange(describe()));
    clerk = c;
    return c;
  }

  function ready() {
    loading ??= load().catch((e) => {
      loading = null;
      throw e;
    });
    return loading;
  }

  function describe() {
    const user = clerk && clerk.user;
    return user ? { signedIn: true, email: user.primaryEmailAddress?.emailAddress || user.username || user.id } : { signedIn: false };
  }

  async function finish(attempt) {
    if (attempt.status !== "complete")
      throw new Error(`sign-in needs a further step this window does not offer (${attempt.status})`);
    await clerk.setActive({ session: attempt.createdSessionId });
    onChange(describe());
    return describe();
  }

  return {
    // Resolves with the state ({signedIn, email}); rejects when sign-in is not configured.
    async state() {
      await ready();
      return describe();
    },
    async withPassword(identifier, password) {
      const c = await ready();
      return finish(await c.client.signIn.create({ identifier, password }));
    },
    // First step of a sign-in with a code sent by mail; resolves with the function taking the code.
    async withEmailCode(identifier) {
      const c = await ready();
      const attempt = await c.client.signIn.create({ identifier });
      const factor = (attempt.supportedFirstFactors || []).find((f) => f.strategy === "email_code");
      if (!factor) throw new Error("this account cannot sign in with a mailed code");
      await attempt.prepareFirstFactor({ strategy: "email_code", emailAddressId: factor.emailAddressId });
      return async (code) => finish(await attempt.attemptFirstFactor({ strategy: "email_code", code }));
    },
    async signOut() {
      const c = await ready();
      await c.signOut();
      await plugin.setClientAuthorizationHeader(null);
      onChange(describe());
    },
    // A fresh session token for the hosted service, or null when nobody is signed in.
    async token() {
      if (!loading) {
        try {
          await ready();
        } catch {
          return null;
        }
      }
      const c = await loading;
      return c.session ? await c.session.getToken() : null;
    },
  };
}
