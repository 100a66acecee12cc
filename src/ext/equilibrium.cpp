// exokern._equilibrium: the chemical equilibrium of an ideal gas, layer by layer of a profile
// (equilibrium.hpp), each layer starting from its neighbour's element potentials.
//
// Every argument is checked before any work: the data's shapes, element counts that make a
// system (each element with its neutral atom, at most six elements a species), abundances and
// states finite and positive. A layer that does not converge raises ArithmeticError naming it;
// no mole fraction is returned as NaN.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <new>
#include <vector>

#include "exokern/equilibrium.hpp"
#include "frame.hpp"

namespace ext = exokern::ext;
using exokern::GibbsResult;
using exokern::GibbsSystem;
using exokern::index_t;
using exokern::Mat;
using exokern::Vec;

namespace {

// Cost of one layer in the elements that ext::run weighs: a few Newton steps over every
// species, each an exponential and the element sums.
constexpr index_t cost_per_layer_species = 64;

// Sets `kind` with a printf-formatted message (numbers in %g, which Python's own formatting
// lacks).
void message(PyObject* kind, const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    PyErr_SetString(kind, text);
}

// The contiguous, sparse copy of the caller's data that the kernel reads, and the arrays it
// was made from (a thread's last system is kept: a model solves the same species every call).
struct System {
    std::vector<double> coef, term_count, made_from;
    std::vector<int> terms, term_elem, atom;
    exokern::GibbsIndex index;
    GibbsSystem view;

    // Whether coef and atoms hold what this system was made from.
    bool made_of(Mat<const double> coef_in, Mat<const double> atoms_in) const {
        const index_t nc = coef_in.rows * coef_in.cols, na = atoms_in.rows * atoms_in.cols;
        if (made_from.size() != size_t(nc + na + 2) || made_from[0] != double(coef_in.rows) ||
            made_from[1] != double(atoms_in.cols))
            return false;
        const double* m = made_from.data() + 2;
        for (index_t j = 0; j < coef_in.rows; ++j)
            for (index_t i = 0; i < coef_in.cols; ++i)
                if (!(*m++ == coef_in(j, i))) return false;
        for (index_t j = 0; j < atoms_in.rows; ++j)
            for (index_t i = 0; i < atoms_in.cols; ++i)
                if (!(*m++ == atoms_in(j, i))) return false;
        return true;
    }
};

// Fills `sys` from the checked arrays; false with ValueError set where they do not make a
// system.
bool structure(const char* name, Mat<const double> coef, Mat<const double> atoms, System& sys) {
    const index_t ns = coef.rows, ne = atoms.cols - 1;
    sys.made_from.clear();
    const int mt = GibbsSystem::max_terms;
    sys.coef.resize(size_t(ns * 15));
    sys.terms.assign(size_t(ns), 0);
    sys.term_elem.assign(size_t(ns * mt), 0);
    sys.term_count.assign(size_t(ns * mt), 0.0);
    sys.atom.assign(size_t(ne), -1);
    bool ions = false;
    for (index_t j = 0; j < ns; ++j) {
        for (index_t i = 0; i < 15; ++i) {
            const double v = coef(j, i);
            if (!std::isfinite(v)) {
                message(PyExc_ValueError, "%s: coef[%zd, %zd] must be finite, got %g", name,
                        j, i, v);
                return false;
            }
            sys.coef[size_t(j * 15 + i)] = v;
        }
        int nt = 0;
        double atoms_total = 0;
        for (index_t k = 0; k <= ne; ++k) {
            const double a = atoms(j, k);
            if (a == 0) continue;
            if (!std::isfinite(a) || a != std::floor(a) || (k < ne && a < 0)) {
                ext::value_error("%s: atoms[%zd, %zd] must be a whole number of atoms (>= 0 "
                                 "but for the electrons' last column)", name, j, k);
                return false;
            }
            if (nt == mt) {
                ext::value_error("%s: species %zd has more than %d elements", name, j, mt);
                return false;
            }
            sys.term_elem[size_t(j * mt + nt)] = int(k);
            sys.term_count[size_t(j * mt + nt)] = a;
            ++nt;
            if (k == ne) ions = true;
            else atoms_total += a;
        }
        if (nt == 0) {
            ext::value_error("%s: species %zd has no atoms", name, j);
            return false;
        }
        sys.terms[size_t(j)] = nt;
        if (nt == 1 && atoms_total == 1) sys.atom[size_t(sys.term_elem[size_t(j * mt)])] = int(j);
    }
    for (index_t k = 0; k < ne; ++k) {
        if (sys.atom[size_t(k)] < 0) {
            ext::value_error("%s: element %zd has no neutral atom among the species", name, k);
            return false;
        }
    }
    GibbsSystem& v = sys.view;
    v.ns = ns;
    v.ne = ne;
    v.ions = ions;
    v.coef = sys.coef.data();
    v.terms = sys.terms.data();
    v.term_elem = sys.term_elem.data();
    v.term_count = sys.term_count.data();
    v.atom = sys.atom.data();
    sys.index.attach(v);
    sys.made_from.reserve(size_t(ns * 15 + atoms.rows * atoms.cols + 2));
    sys.made_from.push_back(double(ns));
    sys.made_from.push_back(double(atoms.cols));
    for (index_t j = 0; j < ns; ++j)
        for (index_t i = 0; i < 15; ++i) sys.made_from.push_back(coef(j, i));
    for (index_t j = 0; j < atoms.rows; ++j)
        for (index_t i = 0; i < atoms.cols; ++i) sys.made_from.push_back(atoms(j, i));
    return true;
}

// The system of coef and atoms with the element abundances `abundance`: this thread's last one
// where it was made of the same arrays. Null with ValueError set where they do not make one.
System* build(const char* name, Mat<const double> coef, Mat<const double> atoms,
              Vec<const double> abundance) {
    thread_local System last;
    if (!last.made_of(coef, atoms) && !structure(name, coef, atoms, last)) return nullptr;
    const index_t ne = abundance.n;
    std::vector<double> b(static_cast<size_t>(ne));
    double total = 0;
    for (index_t k = 0; k < ne; ++k) {
        const double v = abundance[k];
        if (!(v > 0) || !std::isfinite(v)) {
            message(PyExc_ValueError, "%s: abundance[%zd] must be positive and finite, got %g",
                    name, k, v);
            return nullptr;
        }
        total += v;
    }
    for (index_t k = 0; k < ne; ++k) b[size_t(k)] = abundance[k] / total;
    last.index.abundances(last.view, b.data());
    return &last;
}

// ValueError naming the first element of `v` that is not finite and positive.
bool positive(const char* method, const char* name, Vec<const double> v) {
    for (index_t i = 0; i < v.n; ++i) {
        if (!(v[i] > 0) || !std::isfinite(v[i])) {
            message(PyExc_ValueError, "%s: %s[%zd] must be positive and finite, got %g", method,
                    name, i, v[i]);
            return false;
        }
    }
    return true;
}

}  // namespace

PyDoc_STRVAR(equilibrium__doc__, "Chemical equilibrium of an ideal gas.");

PyDoc_STRVAR(equilibrium_solve__doc__,
    "solve($module, coef, atoms, abundance, temperature, pressure, /)\n"
    "--\n"
    "\n"
    "Equilibrium mole fractions of an ideal gas, layer by layer.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "coef: 2D float ndarray (species, 15)\n"
    "    NASA-7 polynomials of each species: tmid, a1..a7 below it, a1..a7 from it.\n"
    "atoms: 2D float ndarray (species, elements + 1)\n"
    "    Atoms of each element in each species; the last column counts electrons\n"
    "    (-1 for a cation). Each element needs its neutral atom among the species.\n"
    "abundance: 1D float ndarray (elements)\n"
    "    Element abundances by number (any normalisation), all positive.\n"
    "temperature, pressure: 1D float ndarray\n"
    "    The states (K, bar), as many pressures as temperatures.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "x: 2D float ndarray (layers, species)\n"
    "    Mole fractions. ArithmeticError where a layer does not converge.\n");

static PyObject* equilibrium_solve(PyObject*, PyObject* args) {
    static const char* const name = "solve";
    PyObject *coef_obj, *atoms_obj, *abundance_obj, *t_obj, *p_obj;
    if (!PyArg_ParseTuple(args, "OOOOO:solve", &coef_obj, &atoms_obj, &abundance_obj, &t_obj,
                          &p_obj))
        return nullptr;
    Mat<const double> coef, atoms;
    Vec<const double> abundance, temperature, pressure;
    if (!ext::matrix(name, "coef", coef_obj, coef) ||
        !ext::matrix(name, "atoms", atoms_obj, atoms) ||
        !ext::vector(name, "abundance", abundance_obj, abundance) ||
        !ext::vector(name, "temperature", t_obj, temperature) ||
        !ext::vector(name, "pressure", p_obj, pressure))
        return nullptr;
    if (coef.cols != 15)
        return ext::value_error("%s: coef must have 15 columns (tmid and two sets of seven "
                                "coefficients), got %zd", name, coef.cols);
    if (coef.rows < 1) return ext::value_error("%s: coef must have at least one species", name);
    if (abundance.n < 1)
        return ext::value_error("%s: abundance must have at least one element", name);
    if (atoms.rows != coef.rows || atoms.cols != abundance.n + 1)
        return ext::value_error("%s: atoms must have shape (%zd, %zd) (species, elements and "
                                "electrons), got (%zd, %zd)", name, coef.rows, abundance.n + 1,
                                atoms.rows, atoms.cols);
    if (pressure.n != temperature.n)
        return ext::value_error("%s: pressure must have as many elements as temperature (%zd), "
                                "got %zd", name, temperature.n, pressure.n);
    if (!positive(name, "temperature", temperature) || !positive(name, "pressure", pressure))
        return nullptr;
    System* sys = nullptr;
    std::vector<double> work, u, row, past;
    try {
        if ((sys = build(name, coef, atoms, abundance)) == nullptr) return nullptr;
        const GibbsSystem& v = sys->view;
        work.resize(size_t(exokern::gibbs_work_size(v.ns, v.ne, v.ions)));
        u.resize(size_t(exokern::gibbs_unknowns(v.ne, v.ions)));
        past.resize(3 * u.size());
        row.resize(size_t(v.ns));
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    Mat<double> x;
    PyObject* result = ext::new_matrix(temperature.n, coef.rows, x);
    if (result == nullptr) return nullptr;
    index_t failed = -1;
    GibbsResult last;
    ext::run(temperature.n * coef.rows * cost_per_layer_species, [&] {
        const index_t m = index_t(u.size());
        double* const hist[3] = {past.data(), past.data() + m, past.data() + 2 * m};
        for (index_t i = 0; i < temperature.n; ++i) {
            // hist[q]: layer i - 1 - q's solution
            if (i >= 1) {
                const int n = int(std::min<index_t>(i, 3));
                double tp[3], pp[3];
                for (int q = 0; q < n; ++q) {
                    tp[q] = temperature[i - 1 - q];
                    pp[q] = pressure[i - 1 - q];
                }
                exokern::gibbs_predict(u.data(), hist, tp, pp, n, m, temperature[i],
                                       pressure[i]);
            }
            last = exokern::gibbs_equilibrium(sys->view, temperature[i], pressure[i], u.data(),
                                              i > 0, i > 0 ? temperature[i - 1] : 0.0,
                                              i > 0 ? pressure[i - 1] : 0.0, work.data(),
                                              row.data());
            if (!last.converged) {
                failed = i;
                return;
            }
            std::copy(hist[1], hist[1] + m, hist[2]);
            std::copy(hist[0], hist[0] + m, hist[1]);
            std::copy(u.begin(), u.end(), hist[0]);
            for (index_t j = 0; j < x.cols; ++j) x(i, j) = row[size_t(j)];
        }
    });
    if (failed >= 0) {
        Py_DECREF(result);
        message(PyExc_ArithmeticError,
                "%s: no equilibrium found at layer %zd (T = %g K, P = %g bar) within %d "
                "iterations (residual %g)", name, failed, temperature[failed], pressure[failed],
                last.iterations, last.residual);
        return nullptr;
    }
    return result;
}

static PyMethodDef equilibrium_methods[] = {
    {"solve", equilibrium_solve, METH_VARARGS, equilibrium_solve__doc__},
    {nullptr, nullptr, 0, nullptr},
};

static PyModuleDef equilibrium_module = {
    PyModuleDef_HEAD_INIT, "_equilibrium", equilibrium__doc__, -1, equilibrium_methods,
    nullptr, nullptr, nullptr, nullptr,
};

PyMODINIT_FUNC PyInit__equilibrium(void) { return ext::init_module(&equilibrium_module); }
