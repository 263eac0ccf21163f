// marrowby: links handed to the window, at start-up or while it runs: one that names a session
// (marrowby://session/<course>/<session>, the names URL-encoded) opens it; any other is said to be
// no session's link.

const SESSION_LINK = /^marrowby:\/\/session\/([^/?#]+)\/([^/?#]+)\/?(?:[?#].*)?$/i;

// The course and session a link names, or null.
export function sessionLink(link) {
  const m = SESSION_LINK.exec(String(link ?? ""));
  if (!m) return null;
  try {
    const course = decodeURIComponent(m[1]);
    const sessionId = decodeURIComponent(m[2]);
    return course.trim() && sessionId.trim() ? { course, sessionId } : null;
  } catch {
    return null; // a stray "%" that is no escape
  }
}

export function linkActions(ctx) {
  return {
    // The shell hands over the links of one launch; the last of them is the one acted on.
    async openLinks(links) {
      const list = Array.isArray(links) ? links : links == null ? [] : [links];
      if (list.length === 0) return false;
      const link = String(list[list.length - 1]);
      const target = sessionLink(link);
      if (!target) {
        ctx.report(`This link does not name a session: ${link}`, "error");
        return false;
      }
      return ctx.actions.openSession(target.course, target.sessionId);
    },

    // The link the program was started with, if any.
    async openStartLink() {
      let links;
      try {
        links = await ctx.cmd.currentLinks();
      } catch (e) {
        ctx.fail("read the link Marrowby was opened with", e);
        return false;
      }
      return ctx.actions.openLinks(links);
    },
  };
}
