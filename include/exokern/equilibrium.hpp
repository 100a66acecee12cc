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
// tightly as hydrogen itself. Steps are capped (no potential moves by more than `step_cap` at
// once) and halved until the residual falls. A state starts from its neighbour's potentials
// (a profile's layers), or, cold, from the atoms: lambda_k = ln b_k - c_(atom of k), which
// holds exactly where the gas is atomic and reaches any other state by a walk in temperature
// from 6000 K down to it, each stop starting from the last. The iterations are bounded; a state
// that does not converge is reported, never returned as NaN.
//
// Thermodynamic data: NASA 7-coefficient polynomials (McBride, Zehe & Gordon 2002), 15 numbers a
// species: tmid, seven below it, seven from it on; g/RT = H/RT - S/R at P0 = 1 bar.
#pragma once

#include <algorithm>
#include <cmath>

#include "exokern/strided.hpp"

namespace exokern {

// g/RT of a species at T (K) from its NASA-7 polynomials: c = {tmid, a1..a7 (T <= tmid),
// a1..a7 (T > tmid)}.
inline double gibbs_rt(const double* c, double t) noexcept {
    const double* a = t <= c[0] ? c + 1 : c + 8;
    const double h = a[0] + t * (a[1] / 2 + t * (a[2] / 3 + t * (a[3] / 4 + t * a[4] / 5))) +
                     a[5] / t;
    const double s = a[0] * std::log(t) + t * (a[1] + t * (a[2] / 2 + t * (a[3] / 3 + t * a[4] / 4))) +
                     a[6];
    return h - s;
}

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
};

// Scratch space of a solve: ns for the constants c_j, and for the Newton system of m =
// gibbs_unknowns(ne, ions) unknowns its m x m matrix and six vectors of m.
inline index_t gibbs_unknowns(index_t ne, bool ions) noexcept { return ne + (ions ? 1 : 0) + 1; }
inline index_t gibbs_work_size(index_t ns, index_t ne, bool ions) noexcept {
    const index_t m = gibbs_unknowns(ne, ions);
    return ns + m * m + 6 * m;
}

struct GibbsResult {
    bool converged = false;
    int iterations = 0;   // Newton steps taken, over every stop of a walk
    double residual = 0;  // max |F| at the end
};

namespace detail {

struct GibbsState {
    const GibbsSystem& sys;
    index_t m;    // unknowns: lambda (ne), lambda_E (if ions), theta
    double* u;    // m, the current unknowns
    double* x;    // ns, mole fractions at the last evaluation
    double* c;    // ns
    double* jac;  // m x m, row-major
    double* f;    // m, residuals
    double* sums;  // m: element sums S_k
    double* dpos;  // m: derivatives of the positive charges' sum
    double* dneg;  // m: and of the negative ones'
    double* ntry;  // m: unknowns under trial
    double* dir;   // m: Newton direction

    GibbsState(const GibbsSystem& s, double* u_, double* x_, double* work) noexcept
        : sys(s), m(gibbs_unknowns(s.ne, s.ions)), u(u_), x(x_), c(work), jac(work + s.ns),
          f(jac + m * m), sums(f + m), dpos(sums + m), dneg(dpos + m), ntry(dneg + m),
          dir(ntry + m) {}
};

// Fills x, f and (when `with_jac`) jac at the unknowns `u`; returns max |F| (infinity where the
// sums vanish or overflow).
inline double gibbs_eval(GibbsState& st, const double* u, bool with_jac) noexcept {
    const GibbsSystem& s = st.sys;
    const index_t ne = s.ne, m = st.m, ie = s.ions ? ne : -1, it = m - 1;
    const int mt = GibbsSystem::max_terms;
    // ln x_j; the largest ln x among the charged species for their sums (they may lie far
    // below the smallest double at low temperature).
    double lmax_pos = -INFINITY, lmax_neg = -INFINITY;
    for (index_t j = 0; j < s.ns; ++j) {
        double l = st.c[j];
        const int* e = s.term_elem + j * mt;
        const double* a = s.term_count + j * mt;
        double q = 0;
        for (int t = 0; t < s.terms[j]; ++t) {
            l += a[t] * u[e[t]];
            if (e[t] == ie) q = a[t];
        }
        // Far from the solution a large molecule's ln x may exceed what exp holds.
        l = std::min(l, 600.0);
        st.x[j] = l;
        if (q > 0) lmax_pos = std::max(lmax_pos, l);
        if (q < 0) lmax_neg = std::max(lmax_neg, l);
    }
    double* sums = st.sums;
    double* dpos = st.dpos;
    double* dneg = st.dneg;
    std::fill(sums, sums + m, 0.0);
    std::fill(dpos, dpos + m, 0.0);
    std::fill(dneg, dneg + m, 0.0);
    if (with_jac) std::fill(st.jac, st.jac + m * m, 0.0);
    double pos = 0, neg = 0, total = 0;
    for (index_t j = 0; j < s.ns; ++j) {
        const double l = st.x[j];
        const double xj = std::exp(l);
        st.x[j] = xj;
        total += xj;
        const int* e = s.term_elem + j * mt;
        const double* a = s.term_count + j * mt;
        const int nt = s.terms[j];
        double q = 0;
        for (int t = 0; t < nt; ++t) {
            if (e[t] == ie) {
                q = a[t];
                continue;
            }
            sums[e[t]] += a[t] * xj;
        }
        if (with_jac) {
            // Second moments sum_j a_kj a_lj x_j over every unknown pair (E included).
            for (int t = 0; t < nt; ++t) {
                if (e[t] == ie) continue;
                double* row = st.jac + e[t] * m;
                const double ax = a[t] * xj;
                for (int r = 0; r < nt; ++r) row[e[r]] += ax * a[r];
            }
            // The sum row: first moments.
            for (int t = 0; t < nt; ++t) st.jac[it * m + e[t]] += a[t] * xj;
        }
        if (q != 0) {
            // Charged species: their sums relative to the largest of their sign.
            const double w = q > 0 ? std::exp(l - lmax_pos) : std::exp(l - lmax_neg);
            const double qa = std::fabs(q) * w;
            if (q > 0) pos += qa; else neg += qa;
            if (with_jac) {
                double* d = q > 0 ? dpos : dneg;
                for (int t = 0; t < nt; ++t) d[e[t]] += qa * a[t];
            }
        }
    }
    double worst = 0;
    const double ltheta = u[it];
    for (index_t k = 0; k < ne; ++k) {
        const double sk = sums[k];
        st.f[k] = std::log(sk) - std::log(s.b[k]) - ltheta;
        if (with_jac) {
            double* row = st.jac + k * m;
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
    st.f[it] = std::log(total);
    if (with_jac) {
        double* row = st.jac + it * m;
        for (index_t l = 0; l < m - 1; ++l) row[l] /= total;
        row[it] = 0.0;
    }
    for (index_t k = 0; k < m; ++k) {
        const double a = std::fabs(st.f[k]);
        if (!(a <= worst)) worst = std::isnan(a) ? INFINITY : a;
    }
    return worst;
}

// Solves jac * step = -f by Gaussian elimination with partial pivoting (jac is overwritten);
// false when a pivot vanishes.
inline bool gibbs_solve(double* jac, const double* f, double* step, index_t m) noexcept {
    for (index_t i = 0; i < m; ++i) step[i] = -f[i];
    for (index_t col = 0; col < m; ++col) {
        index_t piv = col;
        for (index_t r = col + 1; r < m; ++r)
            if (std::fabs(jac[r * m + col]) > std::fabs(jac[piv * m + col])) piv = r;
        const double p = jac[piv * m + col];
        if (!(std::fabs(p) > 1e-300)) return false;
        if (piv != col) {
            for (index_t l = 0; l < m; ++l) std::swap(jac[piv * m + l], jac[col * m + l]);
            std::swap(step[piv], step[col]);
        }
        for (index_t r = col + 1; r < m; ++r) {
            const double factor = jac[r * m + col] / p;
            if (factor == 0) continue;
            for (index_t l = col; l < m; ++l) jac[r * m + l] -= factor * jac[col * m + l];
            step[r] -= factor * step[col];
        }
    }
    for (index_t r = m - 1; r >= 0; --r) {
        double v = step[r];
        for (index_t l = r + 1; l < m; ++l) v -= jac[r * m + l] * step[l];
        step[r] = v / jac[r * m + r];
    }
    for (index_t i = 0; i < m; ++i)
        if (!std::isfinite(step[i])) return false;
    return true;
}

inline void gibbs_constants(GibbsState& st, double t, double p_bar) noexcept {
    const double lnp = std::log(p_bar);
    for (index_t j = 0; j < st.sys.ns; ++j)
        st.c[j] = -gibbs_rt(st.sys.coef + 15 * j, t) - lnp;
}

// Newton's method from st.u; the potentials converge when max |F| falls below `tol`.
inline GibbsResult gibbs_newton(GibbsState& st, int max_iter, double tol) noexcept {
    constexpr double step_cap = 8.0;
    const index_t m = st.m;
    GibbsResult res;
    double* ntry = st.ntry;
    double* dir = st.dir;
    double fu = gibbs_eval(st, st.u, true);
    for (int iter = 0; iter < max_iter; ++iter) {
        if (fu <= tol) {
            res.converged = true;
            res.residual = fu;
            res.iterations = iter;
            return res;
        }
        if (!gibbs_solve(st.jac, st.f, dir, m)) break;
        double big = 0;
        for (index_t i = 0; i < m; ++i) big = std::max(big, std::fabs(dir[i]));
        double lam = big > step_cap ? step_cap / big : 1.0;
        double ftry = INFINITY;
        for (int half = 0; half < 30; ++half) {
            for (index_t i = 0; i < m; ++i) ntry[i] = st.u[i] + lam * dir[i];
            // Residual alone (no Jacobian) while halving.
            ftry = gibbs_eval(st, ntry, false);
            if (ftry < fu || ftry <= tol) break;
            lam *= 0.5;
        }
        if (!(ftry < INFINITY)) break;
        for (index_t i = 0; i < m; ++i) st.u[i] = ntry[i];
        const double before = fu;
        fu = gibbs_eval(st, st.u, true);
        res.iterations = iter + 1;
        // At the level of rounding the residual stops falling: converged if small enough.
        if (!(fu < before) && fu <= 1e3 * tol) {
            res.converged = true;
            res.residual = fu;
            return res;
        }
    }
    res.residual = fu;
    res.converged = fu <= tol;
    return res;
}

inline void gibbs_cold_guess(GibbsState& st) noexcept {
    const GibbsSystem& s = st.sys;
    for (index_t k = 0; k < s.ne; ++k) st.u[k] = std::log(s.b[k]) - st.c[s.atom[k]];
    if (s.ions) st.u[s.ne] = 0.0;
    st.u[st.m - 1] = 0.0;
}

}  // namespace detail

// Equilibrium mole fractions of `sys` at temperature t (K) and pressure p (bar) into x (ns),
// from the unknowns `u` (gibbs_unknowns(ne, ions) of them: the element potentials, the
// electrons', ln atoms per particle) when `warm`, else from a cold start; u holds the solution
// on return. `work` has gibbs_work_size(ns, ne, ions) doubles.
inline GibbsResult gibbs_equilibrium(const GibbsSystem& sys, double t, double p_bar, double* u,
                                     bool warm, double* work, double* x) noexcept {
    constexpr double tol = 1e-13;
    constexpr int warm_iter = 60, stop_iter = 60;
    detail::GibbsState st(sys, u, x, work);
    detail::gibbs_constants(st, t, p_bar);
    GibbsResult total;
    if (warm) {
        GibbsResult r = detail::gibbs_newton(st, warm_iter, tol);
        total.iterations += r.iterations;
        if (r.converged) {
            r.iterations = total.iterations;
            return r;
        }
    }
    // Cold: from the atoms at the hottest stop, down in 1/T to t.
    constexpr double t_hot = 6000.0;
    const int stops = t < t_hot ? int(std::ceil((1.0 / t - 1.0 / t_hot) / (1.0 / 6000.0 -
                                                                          1.0 / 6600.0))) : 0;
    for (int i = 0; i <= stops; ++i) {
        const double ti = i == stops ? t : 1.0 / (1.0 / t_hot + (1.0 / t - 1.0 / t_hot) * i /
                                                                   std::max(stops, 1));
        detail::gibbs_constants(st, ti, p_bar);
        if (i == 0) detail::gibbs_cold_guess(st);
        GibbsResult r = detail::gibbs_newton(st, stop_iter, i == stops ? tol : 1e-6);
        total.iterations += r.iterations;
        total.residual = r.residual;
        if (!r.converged && i == stops) break;
        if (i == stops) total.converged = true;
    }
    return total;
}

}  // namespace exokern
