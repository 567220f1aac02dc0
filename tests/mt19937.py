"""Pure-Python std::mt19937 and the layer's draw rules on top of it, for tests that reproduce
seeded results exactly.

Written from the published Mersenne Twister definition (MT19937, 32-bit, standard seeding) and
independent of the code under test. `uniform_int` and `uniform_double` are the layer's own draw
rules: a masked-rejection integer draw and a double from two successive outputs.
"""

_N, _M = 624, 397
_MATRIX_A = 0x9908B0DF
_UPPER, _LOWER = 0x80000000, 0x7FFFFFFF
_MASK32 = 0xFFFFFFFF


class MT19937:
    """std::mt19937 with the standard seeding (default seed 5489)."""

    def __init__(self, seed=5489):
        seed &= _MASK32
        self.state = [seed]
        for i in range(1, _N):
            prev = self.state[-1]
            self.state.append((1812433253 * (prev ^ (prev >> 30)) + i) & _MASK32)
        self.index = _N
        self.draws = 0  # outputs taken so far, for tests that count draws

    def _twist(self):
        mt = self.state
        for i in range(_N):
            y = (mt[i] & _UPPER) | (mt[(i + 1) % _N] & _LOWER)
            mt[i] = mt[(i + _M) % _N] ^ (y >> 1) ^ (_MATRIX_A if y & 1 else 0)
        self.index = 0

    def __call__(self):
        """The next tempered 32-bit output."""
        if self.index >= _N:
            self._twist()
        y = self.state[self.index]
        self.index += 1
        self.draws += 1
        y ^= y >> 11
        y ^= (y << 7) & 0x9D2C5680
        y ^= (y << 15) & 0xEFC60000
        y ^= y >> 18
        return y & _MASK32


def uniform_int(gen, a, b):
    """Integer in [a, b]: no output when a == b, else each output masked to the bit width of
    b - a and drawn again while it exceeds b - a."""
    span = b - a
    if span == 0:
        return a
    mask = (1 << span.bit_length()) - 1
    while True:
        u = gen() & mask
        if u <= span:
            return a + u


def uniform_double(gen, a=0.0, b=1.0):
    """a + (b - a) * (x1 + x2 * 2^32) * 2^-64 from two successive outputs x1, x2."""
    x1 = float(gen())
    x2 = float(gen())
    return (b - a) * ((x1 + x2 * 4294967296.0) / 18446744073709551616.0) + a


def uniform_draws(seed):
    """The call generator of the sampling functions: one uniform double per call."""
    gen = MT19937(seed)
    return lambda: uniform_double(gen)
