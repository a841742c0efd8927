"""Plain oracle of the cause-specific IPCW AUC(t) under competing risks and of its
influence-function standard errors, written from the definitions (Blanche, Dartigues and
Jacqmin-Gadda 2013) with subject-by-subject sums: no ranks, no sweeps, no prefix sums.

Frequencies enter as replicated subjects. Two conventions can be chosen:
- strict: cases T < t and definition-2 controls T < t (a subject failing exactly at t is
  neither case nor control), as timeROC has it; otherwise T <= t, as kav has it.
- positional: the censoring martingale with one row per subject in time order (R's stable
  order), as timeROC forms it; otherwise one row per distinct time (tied subjects alike).
"""
import math


def _expand(T, status, marker, freq):
    rows = []
    for i, (t, s, m) in enumerate(zip(T, status, marker)):
        for _ in range(int(freq[i]) if freq else 1):
            rows.append((t, s, m))
    rows.sort(key=lambda r: r[0])  # stable: ties keep the data order
    return rows


def auc_and_se(T, status, marker, t, cause, censor=(0,), freq=None, strict=False,
               positional=False, events_first=False):
    """(AUC_1, SE_1, AUC_2, SE_2) at time t; None where not defined. `cause` is a set of event
    codes, `censor` the censoring values; every other value is a competing event. events_first:
    the censoring Kaplan-Meier leaves the subjects with an event at u out of the censoring risk
    set at u (pec's marginal weights, which timeROC uses); otherwise they are in it."""
    return influence(T, status, marker, t, cause, censor, freq, strict, positional, events_first)[:4]


def influence(T, status, marker, t, cause, censor=(0,), freq=None, strict=False,
              positional=False, events_first=False):
    """auc_and_se's four values, then the influence functions of AUC_1 and AUC_2 by replicated
    subject in time order (None where not defined)."""
    rows = _expand(T, status, marker, freq)
    n = len(rows)
    Ts = [r[0] for r in rows]
    cens = [1 if r[1] in censor else 0 for r in rows]
    isCause = [1 if (r[1] in cause and not cens[i]) else 0 for i, r in enumerate(rows)]
    isComp = [1 if (not cens[i] and not isCause[i]) else 0 for i in range(n)]
    M = [r[2] for r in rows]
    # Kaplan-Meier of censoring, both kinds of event uncensored, by distinct time.
    times = sorted(set(Ts))

    Rt = {u: sum(1 for x in Ts if x >= u) for u in times}
    Ct = {u: sum(1 for i in range(n) if Ts[i] == u and cens[i]) for u in times}
    Et = {u: sum(1 for i in range(n) if Ts[i] == u and not cens[i]) for u in times}
    Rc = {u: Rt[u] - (Et[u] if events_first else 0) for u in times}

    def G_before(s):  # G(s-)
        g = 1.0
        for u in times:
            if u >= s:
                break
            g *= 1 - Ct[u] / Rc[u]
        return g

    def G_at(s):  # G(s)
        g = 1.0
        for u in times:
            if u > s:
                break
            g *= 1 - Ct[u] / Rc[u]
        return g

    before = (lambda x: x < t) if strict else (lambda x: x <= t)
    case = [isCause[i] and before(Ts[i]) for i in range(n)]
    c1 = [Ts[i] > t for i in range(n)]
    c2 = [isComp[i] and before(Ts[i]) for i in range(n)]
    Gm = [G_before(Ts[i]) for i in range(n)]
    Gt = G_at(t)
    wcase = [1 / (n * Gm[i]) if case[i] else 0.0 for i in range(n)]
    wc1 = [1 / (n * Gt) if c1[i] else 0.0 for i in range(n)]
    wc2 = [1 / (n * Gm[i]) if c2[i] else 0.0 for i in range(n)]

    def K(i, j):
        return 1.0 if M[i] > M[j] else (0.5 if M[i] == M[j] else 0.0)

    num1 = sum(wcase[i] * wc1[j] * K(i, j) for i in range(n) if case[i] for j in range(n) if c1[j])
    num2 = num1 + sum(wcase[i] * wc2[j] * K(i, j) for i in range(n) if case[i] for j in range(n) if c2[j])
    sc, s1, s2 = sum(wcase), sum(wc1), sum(wc2)
    auc1 = num1 / (sc * s1) if sc > 0 and s1 > 0 else None
    auc2 = num2 / (sc * (s1 + s2)) if sc > 0 and s1 + s2 > 0 else None

    # The censoring martingale integrals Mint[j][k] = int_0^{T_j} dM_C,k(u) / y(u).
    if positional:
        Y = [(n - r) / n for r in range(n)]
        lam = [cens[r] / (n - r) for r in range(n)]
        first = {}
        for r in range(n):
            first.setdefault(Ts[r], r)
        Lstar = []
        acc = 0.0
        for r in range(n):
            acc += lam[r] / Y[r]
            Lstar.append(acc)

        def Mint(j, k):
            jump = cens[k] / Y[first[Ts[k]]] if Ts[k] <= Ts[j] else 0.0
            return jump - Lstar[min(j, k)]
        jt = max(r for r in range(n) if Ts[r] <= t)
    else:
        blk = {u: b for b, u in enumerate(times)}
        R = [Rt[u] for u in times]
        C = [Ct[u] for u in times]
        Lstar = []
        acc = 0.0
        for b in range(len(times)):
            acc += n * C[b] / (R[b] * R[b])
            Lstar.append(acc)

        def Mint(j, k):
            bj, bk = blk[Ts[j]], blk[Ts[k]]
            jump = cens[k] * n / R[bk] if bk <= bj else 0.0
            return jump - Lstar[min(bj, bk)]
        jt = max(r for r in range(n) if Ts[r] <= t)

    # h_tij of Blanche et al. (i a case, j a control), the sums of the four index positions.
    h1 = {(i, j): K(i, j) * wcase[i] * wc1[j] * n * n for i in range(n) if case[i] for j in range(n) if c1[j]}
    h2 = {(i, j): K(i, j) * wcase[i] * wc2[j] * n * n for i in range(n) if case[i] for j in range(n) if c2[j]}
    ht = (sum(h1.values()) + sum(h2.values())) / (n * n)
    F = sc
    St = s1
    dit = [wcase[i] * n for i in range(n)]
    col = [0.0] * n
    row = [0.0] * n
    col1 = [0.0] * n
    row1 = [0.0] * n
    for (i, j), v in h1.items():
        col[i] += v
        row[j] += v
        col1[i] += v
        row1[j] += v
    for (i, j), v in h2.items():
        col[i] += v
        row[j] += v
    sumh1 = sum(h1.values())
    se1 = se2 = psi1 = psi2 = None
    if auc2 is not None and 0 < F < 1:
        kap = ht * (1 - 2 * F) / (F * (1 - F))
        psi = []
        for m in range(n):
            a_i = (col[m] * n - n * n * ht - kap * n * n * (dit[m] - F)) / (F * (1 - F))
            a_j = (row[m] * n - n * n * ht) / (F * (1 - F))
            a_l = (sumh1 * (1 + Mint(jt, m)) + sum(row[j] * (1 + Mint(j, m)) for j in range(n) if c2[j])
                   - n * n * ht) / (F * (1 - F))
            a_k = (sum(col[i] * (1 + Mint(i, m)) for i in range(n) if case[i]) - n * n * ht
                   - n * sum(kap * (dit[q] * (1 + Mint(q, m)) - F) for q in range(n))) / (F * (1 - F))
            psi.append((a_i + a_j + a_l + a_k) / (n * n))
        se2 = _sd(psi) / math.sqrt(n)
        psi2 = psi
    if auc1 is not None and F > 0 and St > 0:
        hts = sumh1 / (n * n)
        nt = sum(1 for x in c1 if x)
        vts = [(1.0 if c1[m] else 0.0) / (nt / n) for m in range(n)]
        psi = []
        for m in range(n):
            b_k = (sum(col1[i] * (1 + Mint(i, m)) for i in range(n) if case[i]) / n
                   - sum(hts * (vts[q] + (dit[q] * (1 + Mint(q, m)) - F) / F) for q in range(n))) / (F * St)
            b_j = (row1[m] - n * hts) / (F * St)
            b_i = (col1[m] - n * hts * (vts[m] + (dit[m] - F) / F)) / (F * St)
            psi.append((b_k + b_j + b_i) / n)
        se1 = _sd(psi) / math.sqrt(n)
        psi1 = psi
    return auc1, se1, auc2, se2, psi1, psi2


def se_of_difference(psi_a, psi_b):
    """The standard error of AUC_a - AUC_b from the influence functions of the same subjects."""
    d = [a - b for a, b in zip(psi_a, psi_b)]
    return _sd(d) / math.sqrt(len(d))


def _sd(x):
    m = sum(x) / len(x)
    return math.sqrt(sum((v - m) ** 2 for v in x) / (len(x) - 1))


def integrated(T, status, marker, cause, controls, censor=(0,), freq=None, tau=math.inf, strict=False):
    """The integrated AUC: AUC(t) at each time with an event of interest (up to tau), weighted
    by the jump there of the Aalen-Johansen cumulative incidence of the event of interest,
    S(t-) d_1(t) / R(t), S the Kaplan-Meier survival from events of any kind. strict: AUC(t)
    under the strict tie convention (its censoring weights with failures first)."""
    rows = _expand(T, status, marker, freq)
    S, num, mass = 1.0, 0.0, 0.0
    for u in sorted(set(r[0] for r in rows)):
        if u > tau:
            break
        R = sum(1 for r in rows if r[0] >= u)
        d1 = sum(1 for r in rows if r[0] == u and r[1] in cause and r[1] not in censor)
        d = sum(1 for r in rows if r[0] == u and r[1] not in censor)
        jump = S * d1 / R
        S *= 1 - d / R
        if d1 == 0:
            continue
        a = auc_and_se(T, status, marker, u, cause, censor, freq, strict=strict,
                       events_first=strict)[0 if controls == 1 else 2]
        if a is None:
            continue
        num += a * jump
        mass += jump
    return num / mass if mass > 0 else 0.5


def concordance(T, status, marker, cause, tau, censor=(0,), freq=None, weight=None):
    """The concordance for competing risks from its definition, pair by pair: i failed from the
    cause of interest at T_i < tau; j is a longer survivor (T_j > T_i, weight 1/G(T_i-)^2) or had
    a competing event by T_i (T_j <= T_i, weight 1/(G(T_i-) G(T_j-))); concordant when
    M_i > M_j, half when tied. G is the Kaplan-Meier estimate of the censoring distribution with
    both kinds of event uncensored. `weight` (one per subject after replication) weighs the
    subjects, G included: a perturbation sample. None without a comparable pair."""
    rows = _expand(T, status, marker, freq)
    n = len(rows)
    w = list(weight) if weight is not None else [1.0] * n
    Ts = [r[0] for r in rows]
    cens = [r[1] in censor for r in rows]
    isCause = [(r[1] in cause) and not cens[i] for i, r in enumerate(rows)]
    isComp = [not cens[i] and not isCause[i] for i in range(n)]
    M = [r[2] for r in rows]
    times = sorted(set(Ts))
    Gb = {}
    g = 1.0
    for u in times:
        Gb[u] = g  # G(u-)
        R = sum(w[i] for i in range(n) if Ts[i] >= u)
        c = sum(w[i] for i in range(n) if Ts[i] == u and cens[i])
        if R > 0:
            g *= 1 - c / R
    num = den = 0.0
    for i in range(n):
        if not isCause[i] or not Ts[i] < tau:
            continue
        for j in range(n):
            if Ts[j] > Ts[i]:
                pw = 1 / (Gb[Ts[i]] ** 2)
            elif isComp[j] and Ts[j] <= Ts[i]:
                pw = 1 / (Gb[Ts[i]] * Gb[Ts[j]])
            else:
                continue
            pw *= w[i] * w[j]
            k = 1.0 if M[i] > M[j] else (0.5 if M[i] == M[j] else 0.0)
            num += pw * k
            den += pw
    return num / den if den > 0 else None
