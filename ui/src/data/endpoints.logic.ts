// Several endpoint addresses for one terminal: the endpoints of a cluster
// share one database, so any of them will do. Pure, for the tests.

/** The addresses of `cloud.url`, separated by commas or spaces, in order, each once. */
export function endpointList(configured: string): string[] {
  const out: string[] = [];
  for (const part of configured.split(/[\s,]+/)) {
    if (part !== "" && !out.includes(part)) out.push(part);
  }
  return out;
}

/**
 * Which endpoint this terminal uses: the first that answers, kept until it
 * fails, then the next, round the list. Requests run side by side: when
 * several fail at one endpoint, it is left once, not once for each.
 */
export class EndpointChoice {
  private configured: string | null = null;
  private list: string[] = [];
  private index = 0;

  /** Takes the configured addresses; a changed list starts again at its first. */
  use(configured: string): readonly string[] {
    if (configured !== this.configured) {
      this.configured = configured;
      this.list = endpointList(configured);
      this.index = 0;
    }
    return this.list;
  }

  /** The address in use, or null when none is configured. */
  current(): string | null {
    return this.list[this.index] ?? null;
  }

  /** Where a request goes: the endpoint in use first, then each other once, in the list's order from there. */
  order(): { index: number; address: string }[] {
    const n = this.list.length;
    return Array.from({ length: n }, (_, k) => {
      const index = (this.index + k) % n;
      return { index, address: this.list[index] };
    });
  }

  /** The endpoint at `index` answered: it is the one in use from now on. */
  answered(index: number): void {
    if (index < this.list.length) this.index = index;
  }

  /** The endpoint at `index` failed: the next one is used, unless another request has moved on already. */
  failed(index: number): void {
    if (index === this.index && this.list.length > 0) this.index = (index + 1) % this.list.length;
  }
}
