// Sites that run a PKI: each host has a certificate, its key and the CA
// file (tlscertfile, tlskeyfile, tlscafile), and the TLS handshake between
// the real sender and receiver checks both certificates; the client checks
// that the server's names the host it dialled. The hello inside still
// proves the link's password.
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "tests/e2e/e2e_env.h"

using namespace e2e;

namespace {

// A key and a certificate for `cn`, signed by `issuer` (self-signed, a CA,
// when null). A server certificate names 127.0.0.1 as its address.
struct Cert {
    // Both handles belong to this object and its destructor frees them, so pass a Cert by
    // reference or pointer: a copy would share them and free them twice.
    EVP_PKEY* key = nullptr;
    X509* x509 = nullptr;
    Cert(const std::string& cn, const Cert* issuer, const char* alt = nullptr) {
        // Shared by every Cert in the process, so two certificates from the same CA never carry
        // the same serial number.
        static long serial = 1;
        key = EVP_EC_gen("P-256");
        x509 = X509_new();
        // The field counts from zero, so 2 means X.509 v3, the version that allows the extensions
        // added below.
        X509_set_version(x509, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x509), serial++);
        // Valid from a minute ago until an hour from now, which leaves room for small clock
        // differences.
        X509_gmtime_adj(X509_getm_notBefore(x509), -60);
        X509_gmtime_adj(X509_getm_notAfter(x509), 3600);
        X509_set_pubkey(x509, key);
        // This points into the certificate itself: entries added to it change the subject
        // directly, and it must not be freed here.
        X509_NAME* name = X509_get_subject_name(x509);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                   0);
        // A self-signed certificate copies its own subject as issuer, so the CN has to be in place
        // by now.
        X509_set_issuer_name(x509, issuer ? X509_get_subject_name(issuer->x509) : name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, issuer ? issuer->x509 : x509, x509, nullptr, nullptr, 0);
        auto add = [&](int nid, const char* value) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
            X509_add_ext(x509, ext, -1);
            // X509_add_ext stores a copy, so the original is still ours to free.
            X509_EXTENSION_free(ext);
        };
        if (!issuer) {
            add(NID_basic_constraints, "critical,CA:TRUE");
            add(NID_key_usage, "critical,keyCertSign,cRLSign");
        } else if (alt) {
            add(NID_subject_alt_name, alt);
        }
        // The signature covers everything set above, so signing has to come last.
        X509_sign(x509, issuer ? issuer->key : key, EVP_sha256());
    }
    ~Cert() {
        X509_free(x509);
        EVP_PKEY_free(key);
    }
    // An empty `key_path` writes the certificate alone, as for the CA, whose key then stays in
    // memory. The key is written without a passphrase.
    void write(const std::string& cert_path, const std::string& key_path) const {
        FILE* f = fopen(cert_path.c_str(), "w");
        PEM_write_X509(f, x509);
        fclose(f);
        if (key_path.empty()) return;
        f = fopen(key_path.c_str(), "w");
        PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
        fclose(f);
    }
};

class Certificates : public ::testing::Test {
  protected:
    Site rsite{"pki-receiver"};
    Site ssite{"pki-sender"};
    std::string store, src;
    Cert ca{"qvcdist test CA", nullptr};
    // Never written to either site's ca.pem, so neither end can verify what it signs.
    Cert other_ca{"another CA", nullptr};

    void SetUp() override {
        store = rsite.base + "/store";
        src = ssite.base + "/src";
        make_dirs(store);
        make_dirs(src);
        qv_test_write_file(src + "/f.txt", "certified\n");
        const std::string xml = link_xml("L1", store, "strip='" + src + "'");
        rsite.configure(xml);
        ssite.configure(xml);
        ca.write(rsite.etc + "/ca.pem", "");
        ca.write(ssite.etc + "/ca.pem", "");
    }
    // The settings of a host whose certificate and key are in its etc/.
    static std::map<std::string, std::string> pki(const Site& s) {
        // start() and send() lay these over the site's own environment.
        return {{"QV_TLS_CA_FILE", s.etc + "/ca.pem"},
                {"QV_TLS_CERT_FILE", s.etc + "/cert.pem"},
                {"QV_TLS_KEY_FILE", s.etc + "/key.pem"}};
    }
};

TEST_F(Certificates, BothEndsAreChecked) {
    struct Case {
        const char* name;
        const Cert* receiver_issuer;
        const char* receiver_names;
        const Cert* sender_issuer;
        bool sent;
        // A null text here or in `receiver_says` means that log is not checked.
        const char* sender_says;
        const char* receiver_says;
    } cases[] = {
        {"one CA, the receiver named as dialled", &ca, "IP:127.0.0.1", &ca, true, nullptr, "certificate /CN=sender"},
        {"the receiver's certificate names another host", &ca, "DNS:elsewhere.example", &ca, false,
         "failed: certificate verify failed: IP address mismatch", nullptr},
        {"the sender's certificate from another CA", &ca, "IP:127.0.0.1", &other_ca, false,
         "failed: the peer refused this host's certificate", "failed: certificate verify failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cert rcert("receiver", c.receiver_issuer, c.receiver_names);
        Cert scert("sender", c.sender_issuer, "DNS:sender.example");
        rcert.write(rsite.etc + "/cert.pem", rsite.etc + "/key.pem");
        scert.write(ssite.etc + "/cert.pem", ssite.etc + "/key.pem");
        // Built anew for each case, after the files are written; its destructor kills the process
        // before the next case replaces them.
        Receiver r(rsite);
        ASSERT_TRUE(r.start({}, pki(rsite)));
        const std::string log_name = "qv_sender_L1_127.0.0.1.log";
        // The sender's log outlives a case, so only what is added past this offset counts.
        const size_t from = ssite.log(log_name).size();
        QvRunResult run = send(ssite, r.port(), "L1", {"-n", src}, pki(ssite));
        EXPECT_EQ(run.status == 0, c.sent) << run.err;
        EXPECT_EQ(exists(store + "/f.txt"), c.sent);
        if (c.sender_says) {
            EXPECT_NE(ssite.log(log_name).find(c.sender_says, from), std::string::npos) << ssite.log(log_name);
        }
        if (c.receiver_says) {
            // Gathers every log of the receiver's site from its start, without an offset, so a
            // case's text must differ from what earlier cases log.
            auto logs = [&] {
                std::string all;
                for (const std::string& n : tree(rsite.base + "/logs"))
                    if (n.find(".log") != std::string::npos) all += rsite.log(n);
                return all;
            };
            // The sender can finish before the receiver has written its line, hence the wait of up
            // to 10 seconds.
            EXPECT_TRUE(eventually([&] { return logs().find(c.receiver_says) != std::string::npos; }, 10)) << logs();
        }
        // The first case delivers the file; left in place, it would make the second, which expects
        // none, fail.
        unlink((store + "/f.txt").c_str());
    }
}

}  // namespace
