/* civetweb for the Windows builds: Debian's source of it (the folder
 * TILLWIRE_CIVETWEB_SOURCE, fetched by tools/fetch-civetweb-source), compiled
 * as one unit with the one thing its interface does not offer: a way to shut
 * a connection's receiving side down from another thread. */
#include "civetweb.c"

void tillwire_civetweb_shut_down(const struct mg_connection *conn);

void
tillwire_civetweb_shut_down(const struct mg_connection *conn)
{
	shutdown(conn->client.sock, SD_RECEIVE);
}
