// Chemical equilibrium of an ideal gas at given temperature, pressure and element abundances.
//
// Method: Gibbs-energy minimisation by the element-potential method (Reynolds' STANJAN; Smith &
// Missen, "Chemical Reaction Equilibrium Analysis", 1982). At the minimum of
// G = sum_j n_j (g_j + RT ln(n_j P / N P0)) under the element balances, each species' mole
// fraction is fixed by one potential lambda_k per element:
//     ln x_j = c_j + sum_k a_kj lambda_k,      c_j = -g_j(T)/RT - ln(P/P0),
// with a_kj the atoms of element k in species j (the electrons of a charged species count as
// one more element, E, whose balance is charge neutrality). The unknowns are the potentials and
// theta = ln(atoms per particle), solved by Newton's method on
//     F_k = ln(sum_j a_kj x_j) - ln b_k - theta = 0      each element, b normalised to sum 1
//     F_E = ln(sum_{E_j>0} E_j x_j) - ln(sum_{E_j<0} -E_j x_j) = 0     charge, when ions exist
//     F_s = ln(sum_j x_j) = 0
// Every equation is a ratio in logarithms, so an element at 1e-12 of hydrogen converges as
// tightly as hydrogen itself. Steps are capped (no unknown moves by more than 8 at once) and
// halved until the residual's 2-norm falls. A state starts from its neighbours' solutions (a
// profile's layers: gibbs_predict extrapolates the potentials times T, their enthalpic part,
// -H/RT, going as 1/T, from the three layers above); where Newton's method does not converge
// from there, the state is reached by a walk from the neighbour's along a line in
// (1/T, ln P), in strides that shrink where a stop fails.
// Without a neighbour, or where that walk fails, the start is the atoms at 6000 K and 0.01 bar,
// lambda_k = ln b_k - c_(atom of k) (exact for an atomic gas), walked to the state. Far from
// the solution one species may dominate several elements' sums (the sulfates at 300 K), which
// leaves the Jacobian nearly singular: the walk's short strides keep each start within reach.
// The iterations are bounded; a state that does not converge is reported, never returned as
// NaN.
//
// The kernel reads its system as plain contiguous arrays, not strided views: the binding
// copies the caller's small tables once into a GibbsIndex, which lays the species out in
// blocks of eight for the vector paths of exokern/simd.hpp: the counts as one dense row per
// element, each row listing the blocks that hold its element, and the polynomials by
// coefficient. The loops over species (equilibrium_lanes.inc) go a vector at a time on AVX2 and
// AVX-512, with the same bits on every path. A Newton step reuses the Jacobian's factors while
// the residual falls tenfold a step (the chord method), and forms the Jacobian afresh where it
// does not.
//
// Thermodynamic data: NASA 7-coefficient polynomials (McBride, Zehe & Gordon 2002), 15 numbers a
// species: tmid, seven below it, seven from it on; g/RT = H/RT - S/R at P0 = 1 bar.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "exokern/simd.hpp"
#include "exokern/strided.hpp"

namespace exokern {

// The species and elements of one system, as contiguous arrays. Each species holds at most
// `max_terms` nonzero element counts, listed in `term_elem`/`term_count` (species j's in
// [j * max_terms, j * max_terms + terms[j])); the element index `ne` (one past the last element)
// stands for the electrons E when `ions` is true.
struct GibbsSystem {
    static constexpr int max_terms = 6;
    index_t ns = 0;            // species
    index_t ne = 0;            // elements (not counting E)
    bool ions = false;         // some species carry charge: E is an unknown
    const double* coef = nullptr;      // ns x 15
    const int* terms = nullptr;        // ns
    const int* term_elem = nullptr;    // ns x max_terms
    const double* term_count = nullptr;  // ns x max_terms
    const int* atom = nullptr;         // ne: index of the neutral atom of each element
    const double* b = nullptr;         // ne, abundances normalised to sum 1
    // The layout of the loops over species (GibbsIndex fills it): nsp = ns rounded up to a
    // block of eight; row l (an element, or E) of `dense` (cols x nsp) holds each species'
    // count of l, and visits the blocks row_blocks[row_start[l] .. row_start[l + 1]); entry
    // (k, l) of the Jacobian the blocks pair_blocks[pair_start[k * cols + l] ..) that hold both
    // k and l. The polynomials by coefficient (rows of nsp): tmid, and in `poly` eleven rows
    // below it and eleven from it on, a1, a2/2, a3/3, a4/4, a5/5, a6 of H/RT and a2, a3/2,
    // a4/3, a5/4, a7 of S/R. The charged species and their charges: charged/charge.
    index_t nsp = 0;
    const double* dense = nullptr;
    const int* row_start = nullptr;
    const int* row_blocks = nullptr;
    const int* pair_start = nullptr;
    const int* pair_blocks = nullptr;
    const double* tmid = nullptr;
    const double* poly = nullptr;
    const int* charged = nullptr;
    const double* charge = nullptr;
    index_t ncharged = 0;
    const double* ln_b = nullptr;  // ne: ln b_k
};

// The layout of a system's loops over species (see GibbsSystem), built from its species terms.
struct GibbsIndex {
    std::vector<double> dense, tmid, poly, charge, b, ln_b;
    std::vector<int> row_start, row_blocks, pair_start, pair_blocks, charged;

    // Fills the layout from sys's species and points sys at it (std::bad_alloc where it does
    // not fit); the abundances follow.
    void attach(GibbsSystem& sys) {
        const int mt = GibbsSystem::max_terms;
        const index_t cols = sys.ne + (sys.ions ? 1 : 0);
        const index_t nsp = (sys.ns + 7) / 8 * 8, nb = nsp / 8;
        dense.assign(size_t(cols * nsp), 0.0);
        tmid.assign(size_t(nsp), 0.0);
        poly.assign(size_t(22 * nsp), 0.0);
        charged.clear();
        charge.clear();
        for (index_t j = 0; j < sys.ns; ++j) {
            for (int t = 0; t < sys.terms[j]; ++t) {
                const index_t l = sys.term_elem[j * mt + t];
                dense[size_t(l * nsp + j)] = sys.term_count[j * mt + t];
                if (sys.ions && l == sys.ne) {
                    charged.push_back(int(j));
                    charge.push_back(sys.term_count[j * mt + t]);
                }
            }
            const double* c = sys.coef + 15 * j;
            tmid[size_t(j)] = c[0];
            for (int half = 0; half < 2; ++half) {
                const double* a = c + 1 + 7 * half;
                double* row = poly.data() + size_t(11 * half * nsp + j);
                const double v[11] = {a[0],     a[1] / 2, a[2] / 3, a[3] / 4, a[4] / 5, a[5],
                                      a[1],     a[2] / 2, a[3] / 3, a[4] / 4, a[6]};
                for (int r = 0; r < 11; ++r) row[size_t(r * nsp)] = v[r];
            }
        }
        std::vector<char> held(size_t(cols * nb), 0);  // block blk holds element l
        for (index_t l = 0; l < cols; ++l)
            for (index_t j = 0; j < nsp; ++j)
                if (dense[size_t(l * nsp + j)] != 0) held[size_t(l * nb + j / 8)] = 1;
        const auto holds = [&](index_t l, index_t blk) { return held[size_t(l * nb + blk)] != 0; };
        row_start.assign(1, 0);
        row_blocks.clear();
        for (index_t l = 0; l < cols; ++l) {
            for (index_t blk = 0; blk < nb; ++blk)
                if (holds(l, blk)) row_blocks.push_back(int(blk));
            row_start.push_back(int(row_blocks.size()));
        }
        pair_start.assign(1, 0);
        pair_blocks.clear();
        for (index_t k = 0; k < sys.ne; ++k) {
            for (index_t l = 0; l < cols; ++l) {
                if (l >= k) {
                    for (index_t blk = 0; blk < nb; ++blk)
                        if (holds(k, blk) && holds(l, blk)) pair_blocks.push_back(int(blk));
                }
                pair_start.push_back(int(pair_blocks.size()));
            }
        }
        sys.nsp = nsp;
        sys.dense = dense.data();
        sys.row_start = row_start.data();
        sys.row_blocks = row_blocks.data();
        sys.pair_start = pair_start.data();
        sys.pair_blocks = pair_blocks.data();
        sys.tmid = tmid.data();
        sys.poly = poly.data();
        sys.charged = charged.data();
        sys.charge = charge.data();
        sys.ncharged = index_t(charged.size());
    }

    // The element abundances (ne, normalised to sum 1) of sys from now on.
    void abundances(GibbsSystem& sys, const double* normalised) {
        b.assign(normalised, normalised + sys.ne);
        ln_b.resize(b.size());
        for (size_t k = 0; k < b.size(); ++k) ln_b[k] = std::log(b[k]);
        sys.b = b.data();
        sys.ln_b = ln_b.data();
    }
};

// Scratch space of a solve: for the species (nsp, padded) their constants c_j, ln x_j, x_j, the
// rows' products (cols x nsp) and the charged species' weights; for the Newton system of
// m = gibbs_unknowns(ne, ions) unknowns its matrix, its factors and their pivots (m x m each
// but the pivots') and eight vectors of m.
inline index_t gibbs_unknowns(index_t ne, bool ions) noexcept { return ne + (ions ? 1 : 0) + 1; }
inline index_t gibbs_work_size(index_t ns, index_t ne, bool ions) noexcept {
    const index_t m = gibbs_unknowns(ne, ions), nsp = (ns + 7) / 8 * 8;
    return (4 + m) * nsp + 2 * m * m + 9 * m;
}

struct GibbsResult {
    bool converged = false;
    int iterations = 0;   // Newton steps taken, over every stop of a walk
    double residual = 0;  // |F| at the end
};

}  // namespace exokern

namespace exokern::gibbs_scalar {
// One lane of plain doubles: the portable path.
struct V {
    static constexpr int lanes = 1;
    using D = double;
    using M = bool;
    static D load(const double* p) noexcept { return *p; }
    static void store(double* p, D v) noexcept { *p = v; }
    static D set1(double v) noexcept { return v; }
    static D zero() noexcept { return 0.0; }
    static D add(D a, D b) noexcept { return a + b; }
    static D sub(D a, D b) noexcept { return a - b; }
    static D mul(D a, D b) noexcept { return a * b; }
    static D div(D a, D b) noexcept { return a / b; }
    static D neg(D a) noexcept { return -a; }
    static D select(M m, D b, D a) noexcept { return m ? b : a; }
    static M greater(D a, D b) noexcept { return a > b; }
    static M unequal(D a, D b) noexcept { return a != b; }
    static unsigned lanes_of(M m) noexcept { return m ? 1u : 0u; }
};
inline double vexp(double x) noexcept { return ::exokern::exp(x); }
#include "exokern/equilibrium_lanes.inc"
}  // namespace exokern::gibbs_scalar

#define EXOKERN_LANES "exokern/equilibrium_lanes.inc"
#include "exokern/every_path.inc"

namespace exokern {
namespace detail {

struct GibbsState {
    const GibbsSystem& sys;
    index_t m;      // unknowns: lambda (ne), lambda_E (if ions), theta
    double* u;      // m, the current unknowns
    double* x;      // nsp, mole fractions at the last evaluation (relative to the largest,
                    // while that exceeds 1)
    double* lnx;    // nsp, their logarithms
    double* c;      // nsp
    double* y;      // cols x nsp: each row's counts times x
    double* wq;     // ncharged (within nsp): the charged species' weights in their sign's sum
    double* jac;    // m x m, row-major
    double* lu;     // m x m: the factors of the Jacobian in use
    double* f;      // m, residuals
    double* sums;   // m: element sums S_k
    double* dpos;   // m: derivatives of the positive charges' sum
    double* dneg;   // m: and of the negative ones'
    double* ntry;   // m: unknowns under trial
    double* dir;    // m: Newton direction
    double* saved;  // m: the unknowns at the last stop of a walk
    double* piv;    // m: the factors' row pivots
    double* fu;     // m: residuals at u while a trial overwrites f

    GibbsState(const GibbsSystem& s, double* u_, double* work) noexcept
        : sys(s), m(gibbs_unknowns(s.ne, s.ions)), u(u_), x(work), lnx(x + s.nsp),
          c(lnx + s.nsp), y(c + s.nsp), wq(y + (m - 1) * s.nsp), jac(wq + s.nsp),
          lu(jac + m * m), f(lu + m * m), sums(f + m), dpos(sums + m), dneg(dpos + m),
          ntry(dneg + m), dir(ntry + m), saved(dir + m), piv(saved + m), fu(piv + m) {}
};

// Fills x, f and (when `with_jac`) jac at the unknowns `u`; returns |F|, the residuals' 2-norm
// (infinity where it cannot be formed). The sums are taken relative to the largest x where
// that exceeds 1 (far from the solution), so that nothing overflows; an element whose species
// all lie below the smallest double at that scale, and the charges of either sign, are summed
// relative to their own largest. Every equation is a logarithm of a ratio of such sums, so the
// scales cancel from the Jacobian.
template <class L>
inline double gibbs_eval(GibbsState& st, const double* u, bool with_jac) noexcept {
    const GibbsSystem& s = st.sys;
    const index_t ne = s.ne, m = st.m, ie = s.ions ? ne : -1, it = m - 1;
    const int mt = GibbsSystem::max_terms;
    const index_t cols = m - 1;
    const double lmax = L::log_fractions(s, st.c, u, cols, st.lnx);
    if (!std::isfinite(lmax)) return INFINITY;
    L::exps(st.lnx, lmax, s.nsp, st.x);
    double* sums = st.sums;
    const double total = L::sums(s, st.x, cols, sums, with_jac ? st.y : nullptr);
    if (with_jac) {
        // Symmetric between elements: the upper triangle summed, the lower copied.
        L::jacobian(s, st.y, cols, m, st.jac);
        for (index_t k = 0; k < ne; ++k)
            for (index_t l = 0; l < k; ++l) st.jac[k * m + l] = st.jac[l * m + k];
        double* row = st.jac + it * m;
        for (index_t l = 0; l < cols; ++l) row[l] = sums[l];
    }
    // Each charged species' weight in its sign's sum, relative to that sign's largest.
    double pos = 0, neg = 0, lmax_pos = -INFINITY, lmax_neg = -INFINITY;
    double* dpos = st.dpos;
    double* dneg = st.dneg;
    if (s.ions) {
        const index_t nq = s.ncharged, nqp = (nq + 7) / 8 * 8;
        for (index_t i = 0; i < nq; ++i) {
            const double l = st.lnx[s.charged[i]];
            if (s.charge[i] > 0) lmax_pos = std::max(lmax_pos, l);
            else lmax_neg = std::max(lmax_neg, l);
        }
        for (index_t i = 0; i < nq; ++i)
            st.wq[i] = st.lnx[s.charged[i]] - (s.charge[i] > 0 ? lmax_pos : lmax_neg);
        for (index_t i = nq; i < nqp; ++i) st.wq[i] = -INFINITY;
        L::exps(st.wq, 0.0, nqp, st.wq);
        std::fill(dpos, dpos + m, 0.0);
        std::fill(dneg, dneg + m, 0.0);
        for (index_t i = 0; i < nq; ++i) {
            const index_t j = s.charged[i];
            const double q = s.charge[i];
            const double w = std::fabs(q) * st.wq[i];
            (q > 0 ? pos : neg) += w;
            if (with_jac) {
                const int* e = s.term_elem + j * mt;
                const double* a = s.term_count + j * mt;
                double* d = q > 0 ? dpos : dneg;
                for (int t = 0; t < s.terms[j]; ++t) d[e[t]] += w * a[t];
            }
        }
    }
    double worst = 0;
    const double ltheta = u[it];
    for (index_t k = 0; k < ne; ++k) {
        double sk = sums[k], shift = lmax;
        double* row = st.jac + k * m;
        if (!(sk > 1e-200)) {
            // Every species of element k far below the largest: its row at its own scale.
            shift = -INFINITY;
            const double* a = s.dense + k * s.nsp;
            for (index_t j = 0; j < s.ns; ++j)
                if (a[j] != 0) shift = std::max(shift, st.lnx[j]);
            if (!std::isfinite(shift)) return INFINITY;
            sk = 0;
            if (with_jac) std::fill(row, row + m, 0.0);
            for (index_t j = 0; j < s.ns; ++j) {
                const double akj = a[j];
                if (akj == 0) continue;
                const double w = akj * ::exokern::exp(st.lnx[j] - shift);
                sk += w;
                if (with_jac) {
                    const int* e = s.term_elem + j * mt;
                    const double* aj = s.term_count + j * mt;
                    for (int t = 0; t < s.terms[j]; ++t) row[e[t]] += w * aj[t];
                }
            }
        }
        st.f[k] = (std::log(sk) + shift) - s.ln_b[k] - ltheta;
        if (with_jac) {
            for (index_t l = 0; l < m - 1; ++l) row[l] /= sk;
            row[it] = -1.0;
        }
    }
    if (s.ions) {
        st.f[ie] = (std::log(pos) + lmax_pos) - (std::log(neg) + lmax_neg);
        if (with_jac) {
            double* row = st.jac + ie * m;
            for (index_t l = 0; l < m - 1; ++l) row[l] = dpos[l] / pos - dneg[l] / neg;
            row[it] = 0.0;
        }
    }
    st.f[it] = std::log(total) + lmax;
    if (with_jac) {
        double* row = st.jac + it * m;
        for (index_t l = 0; l < m - 1; ++l) row[l] /= total;
        row[it] = 0.0;
    }
    for (index_t k = 0; k < m; ++k) worst += st.f[k] * st.f[k];
    return std::isfinite(worst) ? std::sqrt(worst) : INFINITY;
}

template <class L>
inline void gibbs_constants(GibbsState& st, double t, double p_bar) noexcept {
    L::constants(st.sys, t, std::log(t), std::log(p_bar), st.c);
}

// Newton's method from st.u, at most `max_iter` steps; converged when |F| falls below `tol`
// (or, within 10 tol, where the full step no longer lowers it: the level of rounding, found
// between 1e-14 and 4e-13 over 300-5000 K and 1e-12-1e7 bar, so that a solution always
// balances every element to 1e-12). Gives up early where halving the step a dozen times does
// not lower |F|: the walk that called it then takes a shorter stride. The Jacobian's factors
// serve for further steps while each lowers |F| tenfold (chord steps); a chord step that does
// not lower it is taken again with the Jacobian of its start. Far from the solution the full
// step's trial carries its Jacobian, for it is nearly always taken; within 10 sqrt(tol), where
// it is nearly always the last, it does not.
template <class L>
inline GibbsResult gibbs_newton(GibbsState& st, int max_iter, double tol) noexcept {
    constexpr double step_cap = 8.0, chord_gain = 0.1;
    constexpr int halvings = 12;
    const double near = 10 * std::sqrt(tol);  // |F| from which one step reaches tol
    const index_t m = st.m;
    GibbsResult res;
    double fu = gibbs_eval<L>(st, st.u, true);
    bool fresh = L::factor(st.jac, st.lu, st.piv, m);  // the factors are u's own
    if (!fresh) {
        res.converged = fu <= tol;
        res.residual = fu;
        return res;
    }
    for (int iter = 0; iter < max_iter && fu > tol; ++iter) {
        if (!L::step(st.lu, st.piv, st.f, st.dir, m)) {
            if (fresh) break;
            fu = gibbs_eval<L>(st, st.u, true);
            if (!(fresh = L::factor(st.jac, st.lu, st.piv, m))) break;
            --iter;
            continue;
        }
        std::copy(st.f, st.f + m, st.fu);
        double big = 0;
        for (index_t i = 0; i < m; ++i) big = std::max(big, std::fabs(st.dir[i]));
        double lam = big > step_cap ? step_cap / big : 1.0;
        const bool with_jac = !(fu <= near);
        double ftry = INFINITY;
        int half = 0;
        bool retry = false;
        for (; half < halvings; ++half, lam *= 0.5) {
            for (index_t i = 0; i < m; ++i) st.ntry[i] = st.u[i] + lam * st.dir[i];
            ftry = gibbs_eval<L>(st, st.ntry, half == 0 && with_jac);
            if (ftry < fu * (1 - 1e-4 * lam) || ftry <= tol) break;
            if (!fresh) {  // the chord's step failed: Newton's from the same start
                retry = true;
                break;
            }
            if (half == 0 && fu <= 10 * tol) break;
        }
        if (retry) {
            fu = gibbs_eval<L>(st, st.u, true);
            if (!(fresh = L::factor(st.jac, st.lu, st.piv, m))) break;
            --iter;
            continue;
        }
        res.iterations = iter + 1;
        if (half == halvings || !(ftry < fu * (1 - 1e-4 * lam) || ftry <= tol)) {
            if (fu <= 10 * tol) {
                res.converged = true;
                gibbs_eval<L>(st, st.u, false);  // x at u again
            }
            res.residual = fu;
            return res;
        }
        for (index_t i = 0; i < m; ++i) st.u[i] = st.ntry[i];
        if (ftry <= tol) {
            fu = ftry;
        } else if (half == 0 && with_jac) {
            fu = ftry;
            fresh = L::factor(st.jac, st.lu, st.piv, m);
        } else if (ftry <= chord_gain * fu) {
            fu = ftry;
            fresh = false;
        } else {
            fu = gibbs_eval<L>(st, st.u, true);
            fresh = L::factor(st.jac, st.lu, st.piv, m);
        }
    }
    res.converged = fu <= tol;
    res.residual = fu;
    return res;
}

inline void gibbs_cold_guess(GibbsState& st) noexcept {
    const GibbsSystem& s = st.sys;
    for (index_t k = 0; k < s.ne; ++k) st.u[k] = s.ln_b[k] - st.c[s.atom[k]];
    if (s.ions) st.u[s.ne] = 0.0;
    st.u[st.m - 1] = 0.0;
}

// From the solution st.u at (t_from, p_from) to the one at (t_to, p_to) along a straight line
// in (1/T, ln P), by strides of its parameter: each stop starts from the last one's potentials
// scaled by T_last / T_stop (their enthalpic part, -H/RT, goes as 1/T) and is solved to a
// loose tolerance, the last to `tol`. The first stride is `first` of the way; a stop that does
// not converge is retried at a quarter of the stride, one that does lets the next stride
// double. At most `budget` Newton steps in all.
template <class L>
inline GibbsResult gibbs_walk(GibbsState& st, double t_from, double p_from, double t_to,
                              double p_to, double first, double tol, int budget) noexcept {
    constexpr int stop_iter = 25;
    constexpr double loose = 1e-8, least = 1e-6;
    const index_t m = st.m;
    GibbsResult total;
    const double inv0 = 1.0 / t_from, dinv = 1.0 / t_to - inv0;
    const double lnp0 = std::log(p_from), dlnp = std::log(p_to) - lnp0;
    double at = 0, stride = first;
    for (index_t i = 0; i < m; ++i) st.saved[i] = st.u[i];
    while (total.iterations < budget) {
        const bool last = at + stride >= 1;
        const double next = last ? 1.0 : at + stride;
        const double inv_at = inv0 + at * dinv;
        const double inv_next = last ? 1.0 / t_to : inv0 + next * dinv;
        gibbs_constants<L>(st, 1.0 / inv_next, last ? p_to : std::exp(lnp0 + next * dlnp));
        for (index_t i = 0; i < m - 1; ++i) st.u[i] = st.saved[i] * (inv_next / inv_at);
        st.u[m - 1] = st.saved[m - 1];
        GibbsResult r = gibbs_newton<L>(st, stop_iter, last ? tol : loose);
        total.iterations += r.iterations;
        total.residual = r.residual;
        if (r.converged) {
            if (last) {
                total.converged = true;
                return total;
            }
            at = next;
            for (index_t i = 0; i < m; ++i) st.saved[i] = st.u[i];
            stride *= 2;
        } else {
            stride = (last ? 1.0 - at : stride) * 0.25;
            if (stride < least) break;
        }
    }
    for (index_t i = 0; i < m; ++i) st.u[i] = st.saved[i];
    return total;
}

}  // namespace detail

// The start of a layer at (t, p) from the solutions of the n (1 to 3) layers above it: prev[q]
// the unknowns solved at (t_prev[q], p_prev[q]), q = 0 the nearest. Written into u as
// gibbs_equilibrium takes a warm start, the unknowns at (t_prev[0], p_prev[0]), whose potentials
// it scales by t_prev[0] / t. The potentials are extrapolated times T (lambda / R, constant
// where the enthalpies dominate) and theta as is, in ln P (in 1/T where ln P repeats): along a
// parabola through three layers where they advance evenly (within a factor 2 of each other's
// stride), else along the line through two, else the nearest as it is. A profile that turns
// back starts from the nearest layer.
inline void gibbs_predict(double* u, const double* const* prev, const double* t_prev,
                          const double* p_prev, int n, index_t m, double t, double p) noexcept {
    double s[4];
    bool by_p = true;
    s[0] = std::log(p);
    for (int q = 0; q < n; ++q) s[q + 1] = std::log(p_prev[q]);
    if (n >= 2 && s[1] == s[2]) {
        by_p = false;
        s[0] = 1.0 / t;
        for (int q = 0; q < n; ++q) s[q + 1] = 1.0 / t_prev[q];
    }
    const auto even = [&](int q) {  // s[q] - s[q + 1] a stride like s[q + 1] - s[q + 2]
        const double r = (s[q] - s[q + 1]) / (s[q + 1] - s[q + 2]);
        return r >= 0.5 && r <= 2.0;
    };
    double w[3] = {1.0, 0.0, 0.0};
    if (n >= 3 && by_p && even(0) && even(1)) {
        const double x = s[0], x1 = s[1], x2 = s[2], x3 = s[3];
        w[0] = (x - x2) * (x - x3) / ((x1 - x2) * (x1 - x3));
        w[1] = (x - x1) * (x - x3) / ((x2 - x1) * (x2 - x3));
        w[2] = (x - x1) * (x - x2) / ((x3 - x1) * (x3 - x2));
    } else if (n >= 2 && s[1] != s[2]) {
        const double r = (s[0] - s[1]) / (s[1] - s[2]);
        if (r >= 0 && r <= 2) {
            w[0] = 1.0 + r;
            w[1] = -r;
        }
    }
    for (index_t k = 0; k < m; ++k) {
        double v = 0;
        for (int q = 0; q < n; ++q)
            if (w[q] != 0) v += w[q] * (k < m - 1 ? prev[q][k] * t_prev[q] : prev[q][k]);
        u[k] = k < m - 1 ? v / t_prev[0] : v;
    }
}

namespace detail {

// The solve of gibbs_equilibrium on the lanes L.
template <class L>
inline GibbsResult gibbs_solve_on(const GibbsSystem& sys, double t, double p_bar, double* u,
                                  bool warm, double t_warm, double p_warm, double* work,
                                  double* x) noexcept {
    // From the atoms, a first stride of an eighth of the way: the whole way at once seldom
    // converges, and a failed stop costs its full count of Newton steps.
    constexpr double tol = 1e-13, t_hot = 6000.0, p_low = 0.01, cold_stride = 0.125;
    constexpr int budget = 2000;
    GibbsState st(sys, u, work);
    GibbsResult total;
    const auto done = [&](const GibbsResult& r) {
        if (r.converged) std::copy(st.x, st.x + sys.ns, x);
        return r;
    };
    if (warm) {
        total = gibbs_walk<L>(st, t_warm, p_warm, t, p_bar, 1.0, tol, budget);
        if (total.converged) return done(total);
    }
    const double t0 = std::max(t, t_hot), p0 = std::min(p_bar, p_low);
    const bool there = t0 == t && p0 == p_bar;
    gibbs_constants<L>(st, t0, p0);
    gibbs_cold_guess(st);
    GibbsResult r = gibbs_newton<L>(st, 200, there ? tol : 1e-8);
    total.iterations += r.iterations;
    total.residual = r.residual;
    if (!r.converged || there) {
        total.converged = r.converged;
        return done(total);
    }
    r = gibbs_walk<L>(st, t0, p0, t, p_bar, cold_stride, tol, budget);
    total.iterations += r.iterations;
    total.residual = r.residual;
    total.converged = r.converged;
    return done(total);
}

}  // namespace detail

// Equilibrium mole fractions of `sys` at temperature t (K) and pressure p (bar) into x (ns).
// When `warm`, u holds the unknowns (gibbs_unknowns(ne, ions) of them: the element potentials,
// the electrons', ln atoms per particle) solved at (t_warm, p_warm), and the walk starts there;
// otherwise, or where that walk fails, from the atoms at 6000 K (or t, if hotter) and at most
// 0.01 bar, where the gas is atomic. u holds the solution on return. `work` has
// gibbs_work_size(ns, ne, ions) doubles; sys is laid out by a GibbsIndex.
inline GibbsResult gibbs_equilibrium(const GibbsSystem& sys, double t, double p_bar, double* u,
                                     bool warm, double t_warm, double p_warm, double* work,
                                     double* x) noexcept {
#if EXOKERN_X86_SIMD
    const Simd path = simd_path();
    if (path == Simd::avx512)
        return detail::gibbs_solve_on<avx512::GibbsLanes>(sys, t, p_bar, u, warm, t_warm,
                                                          p_warm, work, x);
    if (path == Simd::avx2)
        return detail::gibbs_solve_on<avx2::GibbsLanes>(sys, t, p_bar, u, warm, t_warm, p_warm,
                                                        work, x);
#endif
    return detail::gibbs_solve_on<gibbs_scalar::GibbsLanes>(sys, t, p_bar, u, warm, t_warm,
                                                             p_warm, work, x);
}

}  // namespace exokern
